# What `cmake --install` puts under the prefix, which the Debian packages (debian/) divide:
#   lib/          the four shared libraries (libvyr_*.so.3.1.0, the SONAME links, the .so links)
#   include/      the public headers of each library
#   lib/cmake/Zorvane/   the CMake package: find_package(Zorvane 3.1 CONFIG) gives vyr::zorvane,
#                 vyr::ipc2, vyr::datetime and vyr::diagnostics
#   lib/pkgconfig/zorvane.pc
#   bin/          zorvane-logd, zorvane-monitor and zorvane-forward (when the tools are built),
#                 their man pages, the systemd units of zorvane-logd and zorvane-forward with
#                 their sysusers.d file, and their settings in <sysconfdir>/zorvane
#   share/doc/zorvane/   LICENSE, CHANGELOG.md and examples/connect_example.cpp
# The folders follow GNUInstallDirs (lib may be lib64 or lib/<multiarch>).
include(CMakePackageConfigHelpers)

set(VYR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Zorvane)
get_property(vyr_libraries GLOBAL PROPERTY VYR_LIBRARIES)
get_property(vyr_programs GLOBAL PROPERTY VYR_PROGRAMS)

install(TARGETS ${vyr_libraries} EXPORT ZorvaneTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(dir include platform/diagnostics/include platform/ipc2/include platform/datetime/include)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          COMPONENT development FILES_MATCHING PATTERN "*.h")
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/generated/include/vyr/iface/zorvane/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vyr/iface/zorvane COMPONENT development)

install(EXPORT ZorvaneTargets NAMESPACE vyr:: DESTINATION ${VYR_CMAKE_DIR}
        FILE ZorvaneTargets.cmake COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZorvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZorvaneConfig.cmake INSTALL_DESTINATION ${VYR_CMAKE_DIR})
# One major version keeps one SONAME and a compatible interface: 3.1 is met by any 3.x >= 3.1.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZorvaneConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZorvaneConfig.cmake ${PROJECT_BINARY_DIR}/ZorvaneConfigVersion.cmake
        DESTINATION ${VYR_CMAKE_DIR} COMPONENT development)

# zorvane.pc names the prefix it was installed under, which is only known at install time
# (cmake --install --prefix, or /usr in the Debian package): it is written then.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(VYR_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(VYR_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(VYR_PREFIX "@VYR_PREFIX@")  # kept for the install-time step below
configure_file(${CMAKE_CURRENT_LIST_DIR}/zorvane.pc.in ${PROJECT_BINARY_DIR}/zorvane.pc.in @ONLY)
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/zorvane.pc.in\" pc)
  string(REPLACE \"@VYR_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" pc \"\${pc}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/zorvane.pc\" \"\${pc}\")
  " COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/zorvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

if(vyr_programs)
  install(TARGETS ${vyr_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

# The systemd unit of zorvane-logd and its service user. systemd looks in <prefix>/lib, never
# in a multiarch folder, so these folders are not CMAKE_INSTALL_LIBDIR.
if(TARGET zorvane-logd AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(VYR_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
      "Where the systemd unit is installed (relative: under the prefix)")
  set(VYR_SYSUSERS_DIR lib/sysusers.d CACHE STRING
      "Where the service user's sysusers.d file is installed (relative: under the prefix)")
  set(VYR_LOGD_PATH ${CMAKE_INSTALL_FULL_BINDIR}/zorvane-logd)
  set(VYR_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
  configure_file(${PROJECT_SOURCE_DIR}/tools/logd/deploy/zorvane-logd.service.in
                 ${PROJECT_BINARY_DIR}/zorvane-logd.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/zorvane-logd.service DESTINATION ${VYR_SYSTEMD_UNIT_DIR}
          COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/logd/deploy/zorvane.sysusers
          DESTINATION ${VYR_SYSUSERS_DIR} RENAME zorvane.conf COMPONENT tools)
  # The settings: the service's own, the file its clients find it by (--system), and the
  # forwarder's. An absolute CMAKE_INSTALL_SYSCONFDIR (debhelper gives /etc) is taken as it is.
  # A relative one is placed at install time as GNUInstallDirs places it: /etc for the prefix
  # /usr or /, else under the prefix, also the one `cmake --install --prefix DIR` gives, so
  # that an install into a folder writes nothing outside it.
  set(vyr_conf_files ${PROJECT_SOURCE_DIR}/tools/logd/deploy/logd.conf
                     ${PROJECT_SOURCE_DIR}/tools/logd/deploy/ipc.conf)
  if(TARGET zorvane-forward)
    list(APPEND vyr_conf_files ${PROJECT_SOURCE_DIR}/tools/forward/forward.conf)
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}")
    install(FILES ${vyr_conf_files} DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/zorvane
            COMPONENT tools)
  else()
    list(TRANSFORM vyr_conf_files REPLACE "(.+)" "\"\\1\"" OUTPUT_VARIABLE vyr_conf_quoted)
    list(JOIN vyr_conf_quoted " " vyr_conf_quoted)
    install(CODE "
      if(CMAKE_INSTALL_PREFIX MATCHES \"^/(usr/?)?$\")
        set(vyr_conf_dir \"/${CMAKE_INSTALL_SYSCONFDIR}/zorvane\")
      else()
        set(vyr_conf_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}/zorvane\")
      endif()
      file(INSTALL DESTINATION \"\${vyr_conf_dir}\" TYPE FILE FILES ${vyr_conf_quoted})
      " COMPONENT tools)
  endif()
  # The forwarder's unit beside it (the user zorvane-forward is in the same sysusers file).
  if(TARGET zorvane-forward)
    set(VYR_FORWARD_PATH ${CMAKE_INSTALL_FULL_BINDIR}/zorvane-forward)
    configure_file(${PROJECT_SOURCE_DIR}/tools/forward/deploy/zorvane-forward.service.in
                   ${PROJECT_BINARY_DIR}/zorvane-forward.service @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/zorvane-forward.service
            DESTINATION ${VYR_SYSTEMD_UNIT_DIR} COMPONENT tools)
  endif()
endif()

# The man pages run the programs at build time, which a cross build cannot.
if(vyr_programs AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  include(${PROJECT_SOURCE_DIR}/cmake/VyrManPages.cmake)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/tools/examples/connect_example.cpp
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT development)

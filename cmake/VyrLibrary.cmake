# vyr_library(target EXPORT_NAME name INCLUDE dir)
# What every shared library of the project has in common: the versioned file name and SONAME
# (libvyr_x.so.3.1.0, SONAME libvyr_x.so.3: one SONAME for each major version, which keeps the
# exported interface compatible), the name under which the CMake package exports it
# (vyr::<name>), its public headers from the source tree while building and from the install
# prefix once installed, and, once installed, a RUNPATH that finds the other libraries next to it.
function(vyr_library target)
  cmake_parse_arguments(L "" "EXPORT_NAME;INCLUDE" "" ${ARGN})
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME ${L_EXPORT_NAME})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${L_INCLUDE}>)
  # The public headers use std::optional and std::string_view; a consumer compiles them as C++17
  # at least.
  target_compile_features(${target} PUBLIC cxx_std_17)
  if(UNIX AND NOT APPLE)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  set_property(GLOBAL APPEND PROPERTY VYR_LIBRARIES ${target})
endfunction()

# vyr_program(target)
# A program that is installed: once installed it finds the libraries from its own place
# (bin/../lib or the prefix's library folder), so that a prefix can be moved or be anywhere.
function(vyr_program target)
  if(UNIX AND NOT APPLE)
    file(RELATIVE_PATH bin_to_lib
         ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  endif()
  set_property(GLOBAL APPEND PROPERTY VYR_PROGRAMS ${target})
endfunction()

# The man pages of the programs, made at build time from their --help by help2man, so that the
# two cannot differ; installed under share/man/man1. Without help2man they are left out, with a
# note (scripts/setup.sh installs it).
find_program(VYR_HELP2MAN help2man)
if(NOT VYR_HELP2MAN)
  message(STATUS "help2man not found: the man pages are not made")
  return()
endif()

# vyr_man_page(program "one-line summary")
function(vyr_man_page program summary)
  set(page ${PROJECT_BINARY_DIR}/man/man1/${program}.1)
  set(include ${PROJECT_SOURCE_DIR}/tools/man/${program}.h2m)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man/man1
    COMMAND ${VYR_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
            --name=${summary} --include=${include} --output=${page} $<TARGET_FILE:${program}>
    DEPENDS ${program} ${include}
    COMMENT "Man page of ${program}"
    VERBATIM)
  add_custom_target(${program}-man ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endfunction()

vyr_man_page(zorvane-logd "Zorvane log service: hands log entries to monitor clients")
vyr_man_page(zorvane-monitor "prints the log entries of a Zorvane service")
if(TARGET zorvane-forward)
  vyr_man_page(zorvane-forward "carries the log entries of a Zorvane service to an MQTT broker")
endif()

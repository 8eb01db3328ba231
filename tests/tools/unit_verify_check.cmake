# Checks the systemd unit of zorvane-logd with `systemd-analyze verify` (no running systemd is
# needed), with its program moved to the one of this build and the man pages of this build:
# any complaint (an unknown key, a bad value, a missing program or man page) fails.
#   cmake -DUNIT=<configured unit> -DLOGD=<program> -DMANDIR=<folder with man1> -DWORK=<folder>
#         -DANALYZE=<systemd-analyze> -P unit_verify_check.cmake
file(READ ${UNIT} unit)
string(REGEX REPLACE "\nExecStart=[^ \n]*/zorvane-logd" "\nExecStart=${LOGD}" unit "${unit}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/zorvane-logd.service "${unit}")
set(ENV{MANPATH} ${MANDIR})
execute_process(COMMAND ${ANALYZE} verify ./zorvane-logd.service
                WORKING_DIRECTORY ${WORK} OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify of the unit (exit ${rc}):\n${out}")
endif()
message(STATUS "systemd-analyze verify: no complaint")

# The API reference of the installed headers, made with Doxygen: the build target `docs` writes
# it to <build>/docs/html (index.html). Not part of the default build; without doxygen (or
# Python, which the comment filter needs) there is no such target, with a note.
#
# The headers' comments are plain // comments; doxygen_filter.py makes Doxygen read them as
# documentation. Every member is listed, described or not (EXTRACT_ALL). A warning of Doxygen's
# (a reference it cannot resolve, a command it does not know) fails the target; the warnings go
# to the build's standard error.
find_package(Doxygen)
find_package(Python3 COMPONENTS Interpreter)
if(NOT DOXYGEN_FOUND OR NOT Python3_Interpreter_FOUND)
  message(STATUS "doxygen or python3 not found: no target docs (scripts/setup.sh installs them)")
  return()
endif()

set(vyr_header_roots ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/platform/ipc2/include
    ${PROJECT_SOURCE_DIR}/platform/datetime/include ${PROJECT_SOURCE_DIR}/platform/diagnostics/include
    ${PROJECT_BINARY_DIR}/generated/include)
set(DOXYGEN_PROJECT_NAME "Zorvane")
set(DOXYGEN_PROJECT_NUMBER ${PROJECT_VERSION})
set(DOXYGEN_PROJECT_BRIEF "Binding of the Zorvane log service, its IPC runtime, date-time and diagnostics")
set(DOXYGEN_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/docs)
set(DOXYGEN_QUIET YES)
set(DOXYGEN_WARN_AS_ERROR FAIL_ON_WARNINGS)
set(DOXYGEN_EXTRACT_ALL YES)
set(DOXYGEN_FILE_PATTERNS *.h)
set(DOXYGEN_RECURSIVE YES)
set(DOXYGEN_FULL_PATH_NAMES YES)
set(DOXYGEN_STRIP_FROM_PATH ${vyr_header_roots})
set(DOXYGEN_STRIP_FROM_INC_PATH ${vyr_header_roots})
# (Doxygen reads the filter as one command line: neither path may hold a space.)
set(DOXYGEN_INPUT_FILTER "${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/doxygen_filter.py")
set(DOXYGEN_MARKDOWN_SUPPORT YES)
set(DOXYGEN_AUTOLINK_SUPPORT YES)
# The export macros mark what a library exports; the reference shows the declarations without.
set(DOXYGEN_ENABLE_PREPROCESSING YES)
set(DOXYGEN_MACRO_EXPANSION YES)
set(DOXYGEN_EXPAND_ONLY_PREDEF YES)
set(DOXYGEN_PREDEFINED VYR_ZORVANE_API= VYR_IPC2_API= VYR_DATETIME_API= VYR_DIAGNOSTICS_API=)
set(DOXYGEN_GENERATE_LATEX NO)
set(DOXYGEN_HTML_TIMESTAMP NO)

doxygen_add_docs(docs ${vyr_header_roots}
  COMMENT "API reference of the installed headers (Doxygen) in ${PROJECT_BINARY_DIR}/docs/html")

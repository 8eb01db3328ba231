# CLI11 for a cross build: headers only, so the build machine's Debian headers serve the target
# too. They are copied into the build folder, because adding the build machine's /usr/include
# to a cross build would bring its system headers along.
set(CLI11_host_include /usr/include)
if(NOT EXISTS ${CLI11_host_include}/CLI/CLI.hpp)
  set(CLI11_FOUND FALSE)
  set(CLI11_NOT_FOUND_MESSAGE "CLI/CLI.hpp not found (install libcli11-dev)")
  return()
endif()
set(CLI11_copy ${CMAKE_BINARY_DIR}/cross-include/CLI11)
file(COPY ${CLI11_host_include}/CLI DESTINATION ${CLI11_copy})
if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${CLI11_copy})
endif()
set(CLI11_FOUND TRUE)

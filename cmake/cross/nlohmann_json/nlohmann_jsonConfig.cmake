# nlohmann_json for a cross build: the library is headers only, so the build machine's
# Debian headers serve the target too. They are copied into the build folder, because adding
# the build machine's /usr/include to a cross build would bring its system headers along.
set(nlohmann_json_host_include /usr/include)
if(NOT EXISTS ${nlohmann_json_host_include}/nlohmann/json.hpp)
  set(nlohmann_json_FOUND FALSE)
  set(nlohmann_json_NOT_FOUND_MESSAGE "nlohmann/json.hpp not found (install nlohmann-json3-dev)")
  return()
endif()
set(nlohmann_json_copy ${CMAKE_BINARY_DIR}/cross-include/nlohmann_json)
file(COPY ${nlohmann_json_host_include}/nlohmann DESTINATION ${nlohmann_json_copy})
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                        INTERFACE_INCLUDE_DIRECTORIES ${nlohmann_json_copy})
endif()
set(nlohmann_json_FOUND TRUE)

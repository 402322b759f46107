# nlohmann/json for the Windows cross build.
include(${CMAKE_CURRENT_LIST_DIR}/sorvel-host-headers.cmake)
if(NOT TARGET nlohmann_json::nlohmann_json)
  sorvel_host_header_links(headers nlohmann)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
                                                                ${headers})
endif()

# The local service's REST endpoints (a pure module, no sockets): shared by sorvel-dev-service
# and the tests, so it is included from wherever it is first needed.
if(NOT TARGET sorvel_rest_api)
  add_library(sorvel_rest_api STATIC ${CMAKE_CURRENT_LIST_DIR}/rest_api.cpp)
  target_include_directories(sorvel_rest_api PUBLIC ${PROJECT_SOURCE_DIR}/tools)
  target_link_libraries(sorvel_rest_api PUBLIC sorvel_options)
endif()

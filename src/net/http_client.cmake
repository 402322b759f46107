# The session commands' HTTP client: one Beast + OpenSSL translation unit behind a light header.
if(NOT TARGET sorvel_http_client)
  add_library(sorvel_http_client STATIC ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp)
  target_include_directories(sorvel_http_client PUBLIC ${PROJECT_SOURCE_DIR}/src)
  include(${CMAKE_CURRENT_LIST_DIR}/tls_trust.cmake)
  target_link_libraries(sorvel_http_client PUBLIC sorvel_core sorvel_options
                                            PRIVATE OpenSSL::SSL OpenSSL::Crypto sorvel_tls_trust)
endif()

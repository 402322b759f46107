# Test certificate authority (OpenSSL): a CA, a localhost certificate and one for another host.
if(NOT TARGET sorvel_test_ca)
  add_library(sorvel_test_ca STATIC ${CMAKE_CURRENT_LIST_DIR}/test_ca.cpp)
  target_include_directories(sorvel_test_ca PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(sorvel_test_ca PUBLIC sorvel_options OpenSSL::SSL OpenSSL::Crypto)
endif()

#The TLS clients ' trust anchors: OpenSSL' s default paths, and on Windows the system's roots.
if (NOT TARGET sorvel_tls_trust)
  if (WIN32)
add_library(sorvel_tls_trust STATIC ${CMAKE_CURRENT_LIST_DIR} / windows / tls_trust.cpp)
    target_link_libraries(sorvel_tls_trust PRIVATE crypt32) else()
        add_library(sorvel_tls_trust STATIC ${CMAKE_CURRENT_LIST_DIR} / tls_trust.cpp) endif()
            target_include_directories(sorvel_tls_trust PUBLIC ${PROJECT_SOURCE_DIR} / src)
                target_link_libraries(
                    sorvel_tls_trust PUBLIC sorvel_options OpenSSL::SSL OpenSSL::Crypto) endif()

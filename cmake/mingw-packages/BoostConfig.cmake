# Boost for the Windows cross build: Boost::headers only (Asio, Beast and URL are header-only
# here; Boost.URL is compiled into one of our files).
include(${CMAKE_CURRENT_LIST_DIR}/sorvel-host-headers.cmake)
if(NOT TARGET Boost::headers)
  sorvel_host_header_links(headers boost)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${headers})
  # Asio's sockets live in Winsock.
  target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
  # Windows error texts (error_code::message()) in UTF-8, taken from the system as UTF-16,
  # instead of the ANSI code page, which is not UTF-8 and would break JSON and log lines.
  target_compile_definitions(Boost::headers INTERFACE BOOST_SYSTEM_USE_UTF8)
endif()

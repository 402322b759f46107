# Precompiled headers: the third-party headers that nearly every translation unit parses (Asio's
# coroutine machinery, nlohmann/json, the standard library; GoogleTest for the tests), compiled
# once per build folder and reused by every target. Parsing them was about 40 % of a test file's
# compile time. Asio's coroutine headers instantiate code on their own, so a precompiled header
# also saves part of that.
#
# A target reuses a precompiled header only when the flags that shape it are the same: GCC checks
# that itself, and with -Winvalid-pch and -Werror a mismatch fails the build instead of silently
# compiling without it.

set(sorvel_pch_headers
  <boost/asio/any_io_executor.hpp>
  <boost/asio/as_tuple.hpp>
  <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp>
  <boost/asio/executor_work_guard.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp>
  <boost/asio/post.hpp>
  <boost/asio/redirect_error.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/asio/use_future.hpp>
  <nlohmann/json.hpp>
  <chrono> <condition_variable> <deque> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>)

add_library(sorvel_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/empty.cpp)
target_link_libraries(sorvel_pch PRIVATE sorvel_options)
target_precompile_headers(sorvel_pch PRIVATE ${sorvel_pch_headers})

if(TARGET GTest::gmock)
  add_library(sorvel_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/empty.cpp)
  target_link_libraries(sorvel_test_pch PRIVATE sorvel_options GTest::gmock)
  target_precompile_headers(sorvel_test_pch PRIVATE ${sorvel_pch_headers} <gtest/gtest.h>
                            <gmock/gmock.h>)
endif()

# Every C++ target below DIR that compiles sources gets one of the two: the test one when it
# links GoogleTest.
function(sorvel_use_pch dir)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    sorvel_use_pch(${sub})
  endforeach()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR target MATCHES "^sorvel_(test_)?pch$")
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(libs MATCHES "GTest::" AND TARGET sorvel_test_pch)
      target_precompile_headers(${target} REUSE_FROM sorvel_test_pch)
    elseif(NOT libs MATCHES "GTest::")
      target_precompile_headers(${target} REUSE_FROM sorvel_pch)
    endif()
  endforeach()
endfunction()

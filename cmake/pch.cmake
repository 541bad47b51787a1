# Precompiled headers. Asio, Beast, Boost.JSON, Asio's SSL stream and GoogleTest take about 5 s to
# parse; about fifty of the tree's translation units include much of them. They are parsed once
# per build tree, into one header that every C++ target of the tree reuses (REUSE_FROM). gcc only:
# clang (the fuzz tree) refuses a precompiled header made with other macros than a target's, and
# the targets differ in theirs. gcc uses one only when the flags match and otherwise parses the
# headers as usual, so a mismatch costs time, never a wrong build.
option(VEXLIN_PCH "Precompile the Asio, Beast and GoogleTest headers (gcc)" ON)

function(vexlin_precompiled_headers)
  if(NOT VEXLIN_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(headers
      <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
      <boost/asio/buffer.hpp> <boost/asio/co_spawn.hpp> <boost/asio/connect.hpp>
      <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp>
      <boost/asio/post.hpp> <boost/asio/read.hpp> <boost/asio/read_until.hpp>
      <boost/asio/ssl/context.hpp> <boost/asio/ssl/stream.hpp> <boost/asio/steady_timer.hpp>
      <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>
      <boost/beast/core/flat_buffer.hpp> <boost/beast/http/parser.hpp>
      <boost/beast/http/read.hpp> <boost/beast/http/write.hpp>
      <boost/beast/websocket/stream.hpp> <boost/json/value.hpp> <boost/json/parse.hpp>
      <expected> <string> <vector> <memory> <functional> <chrono>)
  if(BUILD_TESTING)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  add_library(vexlin_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/empty.cc)
  # gcc uses the header only in a file compiled with the same macros, among those the headers
  # look at. The libraries' own (what Boost::json, Boost::url and GTest::gtest add; they concern
  # linking on other systems, and threads) are given to every target alike, so that one header
  # serves them all. The headers are found in the system's include folder.
  set(shared_macros BOOST_CONTAINER_DYN_LINK BOOST_CONTAINER_NO_LIB BOOST_JSON_DYN_LINK
                    BOOST_JSON_NO_LIB BOOST_URL_DYN_LINK BOOST_URL_NO_LIB GTEST_HAS_PTHREAD=1)
  target_compile_definitions(vexlin_pch PRIVATE ${shared_macros})
  target_precompile_headers(vexlin_pch PRIVATE ${headers})
  set_target_properties(vexlin_pch PROPERTIES UNITY_BUILD OFF)

  # Every C++ target defined so far, in every folder.
  set(folders ${CMAKE_SOURCE_DIR})
  set(targets)
  while(folders)
    list(POP_FRONT folders folder)
    get_property(here DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(below DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND targets ${here})
    list(APPEND folders ${below})
  endwhile()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(target STREQUAL "vexlin_pch" OR NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cc|cpp|cxx)$")
    if(sources)
      target_precompile_headers(${target} REUSE_FROM vexlin_pch)
      target_compile_definitions(${target} PRIVATE ${shared_macros})
    endif()
  endforeach()
endfunction()

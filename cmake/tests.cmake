include(GoogleTest)

# Test peers and helpers shared by every test executable.
file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cc)
if(NOT support_sources)
  set(support_sources ${CMAKE_SOURCE_DIR}/cmake/empty.cc)
endif()
add_library(vexlin_test_support STATIC ${support_sources})
target_include_directories(vexlin_test_support PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(vexlin_test_support PUBLIC vexlin_base GTest::gtest PkgConfig::libpq)

# Tests and the test build of the program take the server URL from VEXLIN_TEST_SERVER, so that
# they can talk to a server on a port chosen at run time. Only test targets link this.
add_library(vexlin_test_default_server OBJECT ${CMAKE_SOURCE_DIR}/tests/default_server_env.cc)
target_compile_definitions(vexlin_test_default_server PRIVATE
                           VEXLIN_DEFAULT_SERVER="${VEXLIN_DEFAULT_SERVER}")
target_include_directories(vexlin_test_default_server PRIVATE ${CMAKE_SOURCE_DIR}/src)

add_executable(vexlin-test ${CMAKE_SOURCE_DIR}/src/cli/main.cc)
target_link_libraries(vexlin-test PRIVATE vexlin_core vexlin_test_default_server)

# tests/<subsystem>/*.cc -> one executable <subsystem>_tests linked with that subsystem.
function(vexlin_tests name lib)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE ${lib} vexlin_test_support vexlin_test_default_server
                        GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
      VEXLIN_TEST_BINARY="$<TARGET_FILE:vexlin-test>"
      VEXLIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(name STREQUAL "e2e")
    add_dependencies(${name}_tests vexlin-test)
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120)
  if(name STREQUAL "e2e")
    # The client's streams run on as many loops as it has CPUs (VEXLIN_LOOPS sets it): the tests
    # of the client's streams run again with one loop and with four, whatever the machine
    # (names ending /loops=1 and /loops=4, label "loops").
    string(CONCAT stream_tests "TunnelEndToEndTest.*:TunnelOverTlsTest.*:HttpCommand.*"
                  ":FilesCommand.*:StartCommandTest.*:*StalledStreamTest.*:ServerShutdownTest.*")
    foreach(loops 1 4)
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           TEST_FILTER "${stream_tests}" TEST_SUFFIX "/loops=${loops}"
                           PROPERTIES TIMEOUT 120 ENVIRONMENT VEXLIN_LOOPS=${loops}
                           LABELS loops)
    endforeach()
  endif()
endfunction()

vexlin_tests(base    vexlin_base)
vexlin_tests(config  vexlin_config)
vexlin_tests(net     vexlin_net)
vexlin_tests(tunnel  vexlin_tunnel)
vexlin_tests(account vexlin_account)
vexlin_tests(local   vexlin_local)
vexlin_tests(inspect vexlin_inspect)
vexlin_tests(cli     vexlin_cli)
vexlin_tests(e2e     vexlin_core)
vexlin_tests(server  vexlin_server)

# The ThreadSanitizer tree (VEXLIN_TSAN, scripts/test) builds only the tests of code that hands
# work to other threads, and of test peers on threads of their own: <name>_tsan_tests from the
# named files of tests/<name>, all of them behind the target tsan_tests. scripts/test picks the
# cases to run from these (death tests fork a threaded process, which ThreadSanitizer reports).
if(VEXLIN_TSAN)
  add_custom_target(tsan_tests)
  function(vexlin_tsan_tests name lib)
    list(TRANSFORM ARGN PREPEND ${CMAKE_SOURCE_DIR}/tests/${name}/ OUTPUT_VARIABLE sources)
    add_executable(${name}_tsan_tests EXCLUDE_FROM_ALL ${sources})
    target_link_libraries(${name}_tsan_tests PRIVATE ${lib} vexlin_test_support
                          vexlin_test_default_server GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tsan_tests PRIVATE
        VEXLIN_TEST_BINARY="$<TARGET_FILE:vexlin-test>"
        VEXLIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_dependencies(tsan_tests ${name}_tsan_tests)
  endfunction()
  # The worker pool; name lookups; streams on the client's other loops (started, cancelled and
  # ended across loops); the share's file reads (the local server hands them to the pool); the
  # account check (on the pool); the server's state thread.
  file(GLOB local_test_files RELATIVE ${CMAKE_SOURCE_DIR}/tests/local CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/tests/local/*.cc)
  vexlin_tsan_tests(base    vexlin_base    worker_pool_test.cc)
  vexlin_tsan_tests(net     vexlin_net     dial_test.cc websocket_test.cc)
  vexlin_tsan_tests(tunnel  vexlin_tunnel  dial_target_test.cc stream_loops_test.cc)
  vexlin_tsan_tests(local   vexlin_local   ${local_test_files})
  vexlin_tsan_tests(account vexlin_account doctor_test.cc)
  if(EXISTS ${CMAKE_SOURCE_DIR}/server/CMakeLists.txt)
    vexlin_tsan_tests(server vexlin_server state_worker_test.cc metrics_listener_test.cc)
  endif()
endif()

include(GoogleTest)

# Test peers and helpers shared by every test executable.
file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cc)
if(NOT support_sources)
  set(support_sources ${CMAKE_SOURCE_DIR}/cmake/empty.cc)
endif()
add_library(vexlin_test_support STATIC ${support_sources})
target_include_directories(vexlin_test_support PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(vexlin_test_support PUBLIC vexlin_base GTest::gtest)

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

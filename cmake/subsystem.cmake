# vexlin_subsystem(name DEPS ...): the static library vexlin_<name> from src/<name>/*.cc.
# New files are picked up without editing this file (CONFIGURE_DEPENDS).
function(vexlin_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cc)
  list(FILTER sources EXCLUDE REGEX "/main\\.cc$")
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(vexlin_${name} STATIC ${sources})
  target_include_directories(vexlin_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(vexlin_${name} PUBLIC ${ARG_DEPS})
endfunction()

# marwen_library(<target>
#     SRC <dir under the component>      sources of the library (*.cpp, not recursive)
#     [TESTS <dir>]                      GoogleTest sources, one test program for the target
#     [BENCH <dir>]                      Google Benchmark sources, one benchmark program
#     [DEPS <targets...>]                public link dependencies
#     [TEST_DEPS <targets...>])          extra dependencies of the tests (fixtures of other areas)
#
# A component may hold several such targets (one per area), so that each area
# builds and tests on its own. Headers live in the component's include/ folder.
function(marwen_library target)
  cmake_parse_arguments(ARG "" "SRC;TESTS;BENCH" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/${ARG_SRC}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${dir}/include PRIVATE ${dir}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${dir}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  if(MARWEN_BUILD_TESTS AND ARG_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${dir}/${ARG_TESTS}/*.cpp)
    if(tests)
      add_executable(${target}_tests ${tests})
      target_include_directories(${target}_tests PRIVATE ${dir}/src ${dir}/${ARG_TESTS} ${dir}/tests)
      target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS}
                            GTest::gtest_main GTest::gmock)
      gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
    endif()
  endif()

  if(MARWEN_BUILD_BENCHMARKS AND ARG_BENCH)
    file(GLOB benches CONFIGURE_DEPENDS ${dir}/${ARG_BENCH}/*.cpp)
    if(benches)
      add_executable(${target}_bench ${benches})
      target_include_directories(${target}_bench PRIVATE ${dir}/src)
      target_link_libraries(${target}_bench PRIVATE ${target} ${ARG_TEST_DEPS}
                            benchmark::benchmark_main)
    endif()
  endif()
endfunction()

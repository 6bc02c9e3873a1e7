# marwen_fuzzer(<name> SOURCES <files...> DEPS <targets...> [SEEDS <dir>])
#
# A libFuzzer target for a reader of outside files. Fuzzers are built only in
# a build configured with MARWEN_FUZZ=ON and clang (scripts/fuzz does that);
# every other build ignores this call. Each fuzzer lands in <build>/fuzz/ and
# is listed in <build>/fuzz/targets.txt with its seed folder, which
# scripts/fuzz reads to run every fuzzer for a bounded time.
function(marwen_fuzzer name)
  if(NOT MARWEN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(marwen_fuzzers ${name})
  set(seeds "")
  if(ARG_SEEDS)
    get_filename_component(seeds ${ARG_SEEDS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz/targets.txt "${name}\t${seeds}\n")
endfunction()

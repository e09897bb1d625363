# libFuzzer targets (clang build with MOLT_FUZZ=ON; scripts/fuzz.sh configures one).
#
#   molt_fuzz_target(name SOURCES ... [DEPS ...] [OWN_MAIN] [SECONDS n])
#       A fuzz target whose seed corpus is fuzz/corpus/<name>/ beside the module's CMakeLists.txt.
#       OWN_MAIN: the target has its own main() and calls LLVMFuzzerRunDriver (from inside a
#       firmware task, so that the simulated core boots once). CTest runs it for SECONDS (default
#       5) with the label `reliability`; inputs it finds go to the build directory, never into the
#       seed corpus.
option(MOLT_FUZZ "Build the libFuzzer targets (clang, -fsanitize=fuzzer-no-link in the flags)" OFF)

function(molt_fuzz_target name)
  if(NOT MOLT_FUZZ OR MOLT_DEVICE)
    return()
  endif()
  cmake_parse_arguments(ARG "OWN_MAIN" "SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 5)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)  # every fuzz target: what the bounded runs need
  endif()
  add_dependencies(fuzz_targets ${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  if(ARG_OWN_MAIN)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.fuzzer_no_main-x86_64.a
      OUTPUT_VARIABLE no_main OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT EXISTS "${no_main}")
      file(GLOB no_main /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer_no_main-x86_64.a)
      list(GET no_main 0 no_main)
    endif()
    target_link_libraries(${name} PRIVATE ${no_main})
  else()
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endif()
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  add_test(NAME ${name}.bounded
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz_run.sh $<TARGET_FILE:${name}> ${seeds} ${work}
            ${ARG_SECONDS})
  math(EXPR timeout "${ARG_SECONDS} * 4 + 60")
  set_tests_properties(${name}.bounded PROPERTIES LABELS reliability TIMEOUT ${timeout})
endfunction()

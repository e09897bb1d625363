# Helpers shared by every module's CMakeLists.txt.
#
#   molt_firmware_library(name SOURCES ... [PUBLIC_INCLUDES ...] [DEPS ...] [HOST_ONLY_SOURCES ...])
#       A library of firmware code: built without exceptions and RTTI, built for the device too.
#       HOST_ONLY_SOURCES are compiled into the host build only (host ports of the platform).
#   molt_host_library(name SOURCES ... [PUBLIC_INCLUDES ...] [DEPS ...])
#       Simulator, host tools, test support: host build only; exceptions and RTTI allowed.
#   molt_test(name LABEL label SOURCES ... [DEPS ...])
#       A GoogleTest binary; every TEST() becomes its own CTest test (one process each). Run
#       directly, the binary runs each selected test in a process of its own too.
#   molt_benchmark(name SOURCES ... [DEPS ...])
#       A Google Benchmark binary; built, never run by CTest.

set_property(GLOBAL PROPERTY MOLT_DEVICE_LIBS "")

function(molt_firmware_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_INCLUDES;DEPS;HOST_ONLY_SOURCES;HOST_DEPS" ${ARGN})
  set(srcs ${ARG_SOURCES})
  if(NOT MOLT_DEVICE)
    list(APPEND srcs ${ARG_HOST_ONLY_SOURCES})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  if(ARG_PUBLIC_INCLUDES)
    target_include_directories(${name} ${scope} ${ARG_PUBLIC_INCLUDES})
  endif()
  if(ARG_DEPS)
    target_link_libraries(${name} ${scope} ${ARG_DEPS})
  endif()
  if(ARG_HOST_DEPS AND NOT MOLT_DEVICE)
    # Host implementations link the simulator privately: its headers never reach firmware code.
    if(srcs)
      target_link_libraries(${name} PRIVATE ${ARG_HOST_DEPS})
    else()
      target_link_libraries(${name} INTERFACE ${ARG_HOST_DEPS})
    endif()
  endif()
  if(srcs)
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
    if(MOLT_DEVICE)
      set_property(GLOBAL APPEND PROPERTY MOLT_DEVICE_LIBS ${name})
    endif()
  endif()
endfunction()

function(molt_host_library name)
  if(MOLT_DEVICE)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_INCLUDES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(ARG_PUBLIC_INCLUDES)
    target_include_directories(${name} PUBLIC ${ARG_PUBLIC_INCLUDES})
  endif()
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

function(molt_test name)
  if(MOLT_DEVICE)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    message(FATAL_ERROR "molt_test(${name}) needs a LABEL")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT TARGET molt_test_main)
    # Runs each selected test in its own process when a binary is run directly.
    add_library(molt_test_main STATIC ${CMAKE_SOURCE_DIR}/tests/runner/test_main.cpp)
    target_link_libraries(molt_test_main PUBLIC GTest::gtest)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest molt_test_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
endfunction()

function(molt_benchmark name)
  if(MOLT_DEVICE OR NOT MOLT_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# Device build: after everything is defined, a target that prints the code and data size of
# each firmware library (arm-none-eabi-size on the archive, summed per library).
function(molt_print_device_sizes)
  if(NOT MOLT_DEVICE)
    return()
  endif()
  get_property(libs GLOBAL PROPERTY MOLT_DEVICE_LIBS)
  set(files "")
  foreach(lib ${libs})
    list(APPEND files $<TARGET_FILE:${lib}>)
  endforeach()
  add_custom_target(device_sizes ALL
    COMMAND ${CMAKE_COMMAND} -E echo "Device code and data size per firmware library:"
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/lib_sizes.sh ${CMAKE_SIZE} ${files}
    DEPENDS ${libs}
    VERBATIM)
  # The whole firmware linked for the emulated Cortex-M33 board, whose RAM is the RP2350's size.
  # Only with the whole module list: a MOLT_ONLY build holds part of the firmware.
  if(NOT MOLT_ONLY)
    add_custom_target(device_firmware_ram ALL
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/firmware_ram.sh ${CMAKE_CXX_COMPILER}
              ${CMAKE_SOURCE_DIR}/targets/mps2_an505/an505.ld ${files}
      DEPENDS ${libs} device_sizes
      VERBATIM)
    # The firmware laid out as on the chip (code in flash, .time_critical in SRAM), and the
    # check that everything the host link's interrupt reaches runs from SRAM.
    set(elf ${CMAKE_BINARY_DIR}/tern_firmware.elf)
    add_custom_command(OUTPUT ${elf}
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/link_firmware.sh ${CMAKE_CXX_COMPILER}
              ${CMAKE_SOURCE_DIR}/platform/rp2350/device/rp2350.ld ${elf} ${files} -Wl,-q
      DEPENDS ${libs} ${CMAKE_SOURCE_DIR}/platform/rp2350/device/rp2350.ld
              ${CMAKE_SOURCE_DIR}/scripts/link_firmware.sh
      VERBATIM)
    add_custom_target(device_firmware_elf ALL DEPENDS ${elf})
    add_test(NAME device_i2c1_interrupt_path_in_ram
      COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/ram_path/ram_path_check.py
              arm-none-eabi-objdump arm-none-eabi-nm ${elf})
    set_tests_properties(device_i2c1_interrupt_path_in_ram PROPERTIES LABELS device TIMEOUT 120)
  endif()
endfunction()

# After every module is defined: each name a target links must be a target, so that a module
# renamed or left out stops the configure step here instead of vanishing or failing at link time.
# Plain system libraries are named in MOLT_SYSTEM_LIBS.
set(MOLT_SYSTEM_LIBS util dl rt m pthread)

function(molt_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    molt_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(molt_check_link_graph)
  molt_collect_targets(${CMAKE_SOURCE_DIR} targets)
  set(missing "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${target} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(iface ${target} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND links ${iface})
    endif()
    foreach(link ${links})
      # Generator expressions, flags and paths are the linker's business; CMake itself refuses a
      # namespaced name (Pkg::Name) that is no target, and marks links made from another
      # directory with "::@".
      if(link MATCHES "^\\$<|^-|/|::" OR link IN_LIST MOLT_SYSTEM_LIBS)
        continue()
      endif()
      if(NOT TARGET ${link})
        list(APPEND missing "${target} links '${link}'")
      endif()
    endforeach()
  endforeach()
  if(missing)
    list(REMOVE_DUPLICATES missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR "These links name no target (a module renamed, moved or left out of the build?):\n  ${text}")
  endif()
endfunction()

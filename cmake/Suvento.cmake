# Shared build settings and helpers for every target of the project.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# Widgets for the attendant console's --view window; the customer's window
# needs the rest.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Network Test Widgets)
if(SUVENTO_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Svg Multimedia)
endif()
if(SUVENTO_BENCH)
  find_package(benchmark REQUIRED)
  find_package(nlohmann_json REQUIRED)
endif()

set(CMAKE_AUTOMOC ON)
set(CMAKE_AUTORCC ON)

include(GoogleTest)

if(SUVENTO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(SUVENTO_TSAN)
  if(SUVENTO_SANITIZE)
    message(FATAL_ERROR "SUVENTO_TSAN and SUVENTO_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(SUVENTO_FUZZ)
  # Coverage for the libraries too, so the fuzzer sees past the entry point.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Warnings for our own code only.
function(suvento_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# suvento_test(NAME SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# A GoogleTest executable whose cases CTest lists one by one.
function(suvento_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  suvento_defaults(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_BINARY_DIR}/generated)
  target_compile_definitions(${name} PRIVATE
    SUVENTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" SUVENTO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(SUVENTO_TSAN)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/tsan_clone.cpp)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # Labels go on the discovered tests from a file of our own:
  # gtest_discover_tests would keep only the first of several.
  if(T_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# suvento_fuzzer(NAME SOURCES ... LIBS ...)
# With SUVENTO_FUZZ (clang) a libFuzzer binary; otherwise the same entry
# point linked to a small driver that replays the seed corpus in
# fuzz/corpus/NAME as a regular test.
function(suvento_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  suvento_defaults(${name})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(SUVENTO_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    add_test(NAME fuzz_replay.${name} COMMAND ${name} ${corpus})
    set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
endfunction()

# suvento_benchmark(NAME SOURCES ... LIBS ...)
function(suvento_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT SUVENTO_BENCH)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  suvento_defaults(${name})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# suvento_library(NAME SOURCES ... LIBS ...): a static library of the listed
# units. The list is explicit so that a missing file stops the configure step
# instead of silently leaving a unit out.
function(suvento_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT L_SOURCES)
    message(FATAL_ERROR "suvento_library(${name}): no SOURCES listed")
  endif()
  foreach(src ${L_SOURCES})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      message(FATAL_ERROR "suvento_library(${name}): ${CMAKE_CURRENT_SOURCE_DIR}/${src} does not exist")
    endif()
  endforeach()
  add_library(${name} STATIC ${L_SOURCES})
  suvento_defaults(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${L_LIBS})
endfunction()

# suvento_subdirs(DIR ...): adds the listed child folders; a missing one is an
# error, not a skip.
function(suvento_subdirs)
  foreach(dir ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt does not exist")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

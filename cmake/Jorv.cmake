# Shared packages and the helpers every folder's list uses.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
if(JORV_TESTS)
  find_package(GTest REQUIRED)
endif()
if(JORV_BENCH)
  find_package(benchmark REQUIRED)
endif()

# asio's settings. Its compiled parts are built once, in jorv_async (common/asio_impl.cpp).
add_library(jorv_asio INTERFACE)
target_compile_definitions(jorv_asio INTERFACE ASIO_NO_DEPRECATED ASIO_SEPARATE_COMPILATION)
target_link_libraries(jorv_asio INTERFACE Threads::Threads)
# g++ 12 misreads asio's recycling allocator for coroutine frames as a new/delete mismatch.
target_compile_options(jorv_asio INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
# asio 1.22 looks for coroutines under clang in <experimental/coroutine>, which libstdc++ has not: told,
# it takes <coroutine> as it does under g++.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(jorv_asio INTERFACE ASIO_HAS_CO_AWAIT)
endif()

# Sources are named relative to the folder whose list calls a helper.

# jorv_test_paths(target): JORV_SOURCE_DIR and JORV_BINARY_DIR for a test or bench target. The folders come
# from one small generated unit, not from the compile flags, so that a build of the same sources in another
# folder (a fresh clone) reuses every other object from the compiler cache.
if(JORV_TESTS OR JORV_BENCH)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/test-paths/test_paths.cpp CONTENT
    "namespace jorv::test {\nconst char* source_dir() { return \"@PROJECT_SOURCE_DIR@\"; }\nconst char* binary_dir() { return \"@PROJECT_BINARY_DIR@\"; }\n}\n"
    @ONLY)
  add_library(jorv_test_paths STATIC ${PROJECT_BINARY_DIR}/test-paths/test_paths.cpp)
endif()
function(jorv_test_paths target)
  target_compile_options(${target} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/support/paths.hpp)
  target_link_libraries(${target} PRIVATE jorv_test_paths)
endfunction()

# jorv_precompile(target header...): the headers most of a target's units include, compiled once for them.
# Name them in angle brackets (<common/json.hpp>) so that the generated header holds no folder of this
# clone; ccache needs -fpch-preprocess to hash a unit built on it. g++ writes a different .gch each time, so
# another clone's units hit only where the header itself came from the cache (a build with the cache off
# leaves a header whose units every later clone compiles again).
function(jorv_precompile target)
  target_precompile_headers(${target} PRIVATE ${ARGN})
  jorv_pch_cacheable(${target})
endfunction()

# clang writes the time into a header it precompiles unless told not to, and then no unit built on it
# ever hits in the cache; -fpch-preprocess is g++'s.
function(jorv_pch_cacheable target)
  if(NOT CCACHE_PROGRAM)
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  else()
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
endfunction()

# The GoogleTest programs compile on one precompiled header, made once in jorv_test_pch: the paths'
# declarations first (g++ takes the header only as a unit's first include, so it stands in for the forced
# include), then GoogleTest and the third-party headers most test units include. g++ refuses the header
# where a define it depends on differs, so each of those units gets the same flags (jorv_test_unit): asio's
# and GoogleTest's, and -pthread, which some libraries bring, for its _REENTRANT. The test servers and the
# benchmarks stay off it: they include little of it, and loading it costs them what it saves.
if(JORV_TESTS)
  add_library(jorv_test_unit INTERFACE)
  target_include_directories(jorv_test_unit INTERFACE ${PROJECT_SOURCE_DIR})
  foreach(from jorv_asio GTest::gtest)
    target_compile_definitions(jorv_test_unit INTERFACE $<TARGET_PROPERTY:${from},INTERFACE_COMPILE_DEFINITIONS>)
    target_compile_options(jorv_test_unit INTERFACE $<TARGET_PROPERTY:${from},INTERFACE_COMPILE_OPTIONS>)
  endforeach()
  target_compile_options(jorv_test_unit INTERFACE -pthread)
  # A test unit's own code (fixtures, servers' set-up, assertions) needs no -O2: -Og compiles it in about
  # two thirds of the time, and the libraries under test keep the build type's optimisation.
  target_compile_options(jorv_test_unit INTERFACE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
  # The header brings asio, whose error categories every unit on it then refers to.
  target_link_libraries(jorv_test_unit INTERFACE jorv_async)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/test-paths/test_pch.cpp CONTENT "// Built for its precompiled header.\n")
  add_library(jorv_test_pch OBJECT ${PROJECT_BINARY_DIR}/test-paths/test_pch.cpp)
  target_link_libraries(jorv_test_pch PRIVATE jorv_test_unit)
  jorv_precompile(jorv_test_pch <tests/support/paths.hpp> <gtest/gtest.h> <gmock/gmock.h> <common/async.hpp>
    <asio/strand.hpp> <nlohmann/json.hpp> <chrono> <filesystem> <fstream> <functional> <future> <map> <optional>
    <sstream> <string> <thread> <vector>)
endif()

# jorv_test_units(target): the target's units on the test programs' precompiled header.
function(jorv_test_units target)
  target_link_libraries(${target} PRIVATE jorv_test_unit)
  target_precompile_headers(${target} REUSE_FROM jorv_test_pch)
  jorv_pch_cacheable(${target})
endfunction()

# jorv_test_program(target): a test program's units on that header, with the paths' definitions.
function(jorv_test_program target)
  jorv_test_units(${target})
  target_link_libraries(${target} PRIVATE jorv_test_paths)
endfunction()

# A library's sources compile in batches, each one unit that includes several of them: the headers they
# share are parsed, and the inline code they share compiled, once per batch. CMake's own unity build names
# the sources by absolute path, which another clone's build would miss in the compiler cache; these batches
# name them relative to the tree. A source with flags of its own compiles alone.
option(JORV_BATCHES "Compile each library's sources in batches" ON)
set(JORV_BATCH_SIZE 8 CACHE STRING "Sources per batch")

# jorv_library(name SOURCES ... [DEPS ...])
function(jorv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  set_property(GLOBAL APPEND PROPERTY JORV_PROGRAMS ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(JORV_BATCHES)
    # Once the folder's list is read, so that the flags it gives single sources are known.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL jorv_batch_sources [[${name}]])")
  endif()
endfunction()

function(jorv_batch_sources target)
  get_target_property(sources ${target} SOURCES)
  set(batchable)
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${path})
    if(NOT path MATCHES "\\.cpp$" OR relative MATCHES "^\\.\\.")
      continue()
    endif()
    set(own_flags)
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value ${source} ${property})
      if(value)
        set(own_flags 1)
      endif()
    endforeach()
    if(NOT own_flags)
      list(APPEND batchable ${source})
      list(APPEND batchable_relative ${relative})
    endif()
  endforeach()
  list(LENGTH batchable count)
  if(count LESS 2)
    return()
  endif()
  set(batch 0)
  set(content "")
  set(in_batch 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET batchable_relative ${i} relative)
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL JORV_BATCH_SIZE OR i EQUAL last)
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/batches/${target}_${batch}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "// jorv batch: sources of ${target}, compiled as one unit.\n${content}" @ONLY)
      target_sources(${target} PRIVATE ${unit})
      # A source included into a batch counts as a header to the compiler, which then warns of the types
      # a source keeps to itself inside templates; compiled alone, the same source draws no warning.
      set_source_files_properties(${unit} PROPERTIES COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
      math(EXPR batch "${batch} + 1")
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  set_source_files_properties(${batchable} PROPERTIES HEADER_FILE_ONLY ON)
endfunction()

# jorv_program(name SOURCES ... [DEPS ...])
function(jorv_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_property(GLOBAL APPEND PROPERTY JORV_PROGRAMS ${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

# jorv_test(name SOURCES ... [DEPS ...] [LABELS unit|integration|e2e] [TIMEOUT s] [FIXTURES name...])
# Test programs go to bin/tests so that they stay apart from the shipped programs. FIXTURES names ctest
# fixtures the tests need (set up once per ctest run).
function(jorv_test name)
  if(NOT JORV_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin/tests)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  jorv_test_program(${name})
  # The target unit_tests (tests/CMakeLists.txt) builds these and what they need, for the sanitizer run.
  if("unit" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY JORV_UNIT_TESTS ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(fixtures)
  if(A_FIXTURES)
    set(fixtures FIXTURES_REQUIRED "${A_FIXTURES}")
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ${fixtures}
    DISCOVERY_TIMEOUT 60)
endfunction()

# jorv_bench(name SOURCES ... [DEPS ...]): a Google Benchmark program in bin/bench.
function(jorv_bench name)
  if(NOT JORV_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin/bench)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

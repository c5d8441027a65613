# Shared build settings and helpers for every component.

find_package(Threads REQUIRED)
if(QUARRO_FUZZ)
  # The fuzz build uses libc++, which the system's fmt library is not built
  # against: fmt is used header-only there.
  add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
  target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
else()
  find_package(fmt REQUIRED)
endif()
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers)
find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

add_library(quarro_warnings INTERFACE)
target_compile_options(quarro_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion
    -Wimplicit-fallthrough)
if(QUARRO_WERROR)
  target_compile_options(quarro_warnings INTERFACE -Werror)
endif()

# Asio: coroutines, no deprecated interfaces, one shared instantiation.
add_library(quarro_asio INTERFACE)
target_link_libraries(quarro_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(quarro_asio INTERFACE
    BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
# g++ 12 misreads the sized delete of Asio's coroutine frames.
target_compile_options(quarro_asio INTERFACE
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

# The fuzz build: clang with libc++ (GCC's standard library of this host has
# a <expected> that clang cannot compile), instrumented for libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer. Tests are not built there:
# GoogleTest is built against the other standard library.
if(QUARRO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUARRO_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  add_compile_options(-stdlib=libc++ -fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # libc++ is linked statically, after every library (the fuzzer's own
  # runtime wants GCC's standard library, which the driver adds).
  set(CMAKE_CXX_STANDARD_LIBRARIES "-Wl,-Bstatic -lc++ -lc++abi -Wl,-Bdynamic")
endif()

if(QUARRO_TSAN)
  # Asio's own reference counts end in a standalone fence, which
  # ThreadSanitizer does not model (g++ warns): Boost's counts, which order
  # every step, stand in for them. The fences left are redundant with locks.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  add_link_options(-fsanitize=thread)
endif()

if(QUARRO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# quarro_library(<name> SOURCES ... [DEPS ...] [PUBLIC_INCLUDE <dir>])
#   A component library; its public headers live in <component>/include.
function(quarro_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE quarro_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# quarro_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [WHOLE])
#   A GoogleTest executable. Tests are discovered one by one unless WHOLE is
#   given (scenario tests that share expensive set-up run as one CTest test).
#   Every test carries the label "unit" unless LABELS says otherwise.
function(quarro_test name)
  if(QUARRO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "WHOLE" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                        quarro_warnings)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

# quarro_fuzzer(<name> SOURCES ... [DEPS ...])
#   A libFuzzer target (fuzz build only; libc++ comes last, see above).
function(quarro_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quarro_warnings)
  # scripts/fuzz builds "quarro_fuzzers" and runs what build/.../fuzzers/ lists.
  if(NOT TARGET quarro_fuzzers)
    add_custom_target(quarro_fuzzers)
  endif()
  add_dependencies(quarro_fuzzers ${name})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers/${name}.path CONTENT "$<TARGET_FILE:${name}>\n")
endfunction()

# Libraries the platform's host implementation links privately (set before
# the platform component is configured).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBNL_ROUTE REQUIRED IMPORTED_TARGET libnl-route-3.0 libnl-3.0)
set(QUARRO_PLATFORM_HOST_LIBS PkgConfig::LIBNL_ROUTE)

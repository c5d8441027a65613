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

if(CMAKE_UNITY_BUILD)
  # One file of a unity batch is the main file and the others count as
  # headers, so g++ takes a type of another file's anonymous namespace in a
  # coroutine frame or class for a header's fault.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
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

# quarro_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [WHOLE] [NO_UNITY] [PLATFORM host|fake])
#   A GoogleTest executable. Tests are discovered one by one unless WHOLE is
#   given (scenario tests that share expensive set-up run as one CTest test).
#   Every test carries the label "unit" unless LABELS says otherwise. Target
#   quarro_unit_tests builds the unit tests; without QUARRO_UNIT_TESTS only
#   it does, and CTest does not list them.
#   NO_UNITY compiles the test's files one by one in a unity build (for test
#   files that keep file-local helpers of the same names).
#   PLATFORM picks the platform implementation (see quarro_use_platform).
function(quarro_test name)
  if(QUARRO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "WHOLE;NO_UNITY" "TIMEOUT;PLATFORM" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  set(registered ON)
  if("unit" IN_LIST ARG_LABELS)
    if(NOT TARGET quarro_unit_tests)
      add_custom_target(quarro_unit_tests)
    endif()
    set(registered ${QUARRO_UNIT_TESTS})
  endif()
  if(registered)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  if("unit" IN_LIST ARG_LABELS)
    add_dependencies(quarro_unit_tests ${name})
  endif()
  if(ARG_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                        quarro_warnings)
  if(ARG_PLATFORM)
    quarro_use_platform(${name} ${ARG_PLATFORM})
  endif()
  if(NOT registered)
    return()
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

# quarro_fuzzer(<name> SOURCES ... [DEPS ...] [PLATFORM host|fake])
#   A libFuzzer target (fuzz build only; libc++ comes last, see above).
function(quarro_fuzzer name)
  cmake_parse_arguments(ARG "" "PLATFORM" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quarro_warnings)
  if(ARG_PLATFORM)
    quarro_use_platform(${name} ${ARG_PLATFORM})
  endif()
  # scripts/fuzz builds "quarro_fuzzers" and runs what build/.../fuzzers/ lists.
  if(NOT TARGET quarro_fuzzers)
    add_custom_target(quarro_fuzzers)
  endif()
  add_dependencies(quarro_fuzzers ${name})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers/${name}.path CONTENT "$<TARGET_FILE:${name}>\n")
endfunction()

# The platform layer. Libraries link its interface, quarro_platform,
# only; every executable and test that reaches it picks one implementation:
#   quarro_use_platform(<target> host|fake)
# host is quarro_platform_host (the real facilities of this machine), fake is
# quarro_platform_fake (in memory, for tests that need no root). The choice
# is the target's QUARRO_PLATFORM property, which quarro_platform turns
# into a link of that one implementation after every library that calls it
# (platform/CMakeLists.txt). quarro_check_platform_choices() refuses a
# library or executable that links an implementation itself, an executable
# without a choice and a fake choice under a host-only library
# (platform/README.md lists the host-only facilities).
function(quarro_use_platform target implementation)
  if(NOT implementation MATCHES "^(host|fake)$")
    message(FATAL_ERROR "quarro_use_platform(${target} ${implementation}): pick host or fake")
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "quarro_use_platform(${target}): only executables and tests pick an implementation; "
                        "a library links quarro_platform")
  endif()
  get_target_property(chosen ${target} QUARRO_PLATFORM)
  if(chosen)
    message(FATAL_ERROR "quarro_use_platform(${target} ${implementation}): it already uses ${chosen}")
  endif()
  set_target_properties(${target} PROPERTIES QUARRO_PLATFORM ${implementation})
endfunction()

# quarro_host_only(<library> <facility>...)
#   Marks a library that needs facilities only the host implementation has.
function(quarro_host_only target)
  set_property(TARGET ${target} APPEND PROPERTY QUARRO_PLATFORM_HOST_ONLY ${ARGN})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/QuarroTargetGraph.cmake)

# Run once the whole tree is configured (the end of the top CMakeLists.txt).
function(quarro_check_platform_choices)
  _quarro_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(implementations quarro_platform_host quarro_platform_fake)
  # No library or program links an implementation itself.
  foreach(target IN LISTS targets)
    _quarro_direct_links(${target} links_${target})
    list(FIND implementations ${target} is_implementation)
    if(is_implementation EQUAL -1)
      foreach(implementation IN LISTS implementations)
        if(implementation IN_LIST links_${target})
          message(SEND_ERROR "${target} links ${implementation}: link quarro_platform and pick the "
                             "implementation of an executable with quarro_use_platform")
        endif()
      endforeach()
    endif()
  endforeach()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    # The libraries it reaches.
    set(closure ${links_${target}})
    set(pending ${closure})
    while(pending)
      list(POP_FRONT pending next)
      foreach(dep IN LISTS links_${next})
        if(NOT dep IN_LIST closure)
          list(APPEND closure ${dep})
          list(APPEND pending ${dep})
        endif()
      endforeach()
    endwhile()
    get_target_property(chosen ${target} QUARRO_PLATFORM)
    if("quarro_platform" IN_LIST closure AND NOT chosen)
      message(SEND_ERROR "${target} reaches the platform layer: pick its implementation with "
                         "quarro_use_platform(${target} host|fake) or PLATFORM host|fake")
    endif()
    if(chosen STREQUAL "fake")
      foreach(dep IN LISTS closure)
        get_target_property(host_only ${dep} QUARRO_PLATFORM_HOST_ONLY)
        if(host_only)
          message(SEND_ERROR "${target} uses the fake platform, but ${dep} needs the host's ${host_only}")
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/QuarroLayers.cmake)

# Libraries the platform's host implementation links privately.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBNL_ROUTE REQUIRED IMPORTED_TARGET libnl-route-3.0 libnl-3.0)

# Shared build settings and helpers for every component.

find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers)
find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

add_library(quarro_warnings INTERFACE)
target_compile_options(quarro_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion
    -Wnull-dereference -Wimplicit-fallthrough)
if(QUARRO_WERROR)
  target_compile_options(quarro_warnings INTERFACE -Werror)
endif()

# Asio: coroutines, no deprecated interfaces, one shared instantiation.
add_library(quarro_asio INTERFACE)
target_link_libraries(quarro_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(quarro_asio INTERFACE
    BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)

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

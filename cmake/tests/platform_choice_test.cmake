# Configures platform_choice/ once per case and checks what the platform
# choice allows: the program links the one implementation it picked, after
# the libraries that call it, and every misuse stops the configure step.
#   cmake -DQUARRO_SOURCE_DIR=<top> -DWORK_DIR=<dir> -P platform_choice_test.cmake

# case | expected: "links <implementation>" or a piece of the error text
set(cases
  "host|links quarro_platform_host"
  "fake|links quarro_platform_fake"
  "no_choice|app reaches the platform layer: pick its implementation"
  "library_links_host|adapter links quarro_platform_host: link quarro_platform"
  "program_links_fake|app links quarro_platform_fake: link quarro_platform"
  "fake_under_host_only|app uses the fake platform, but service needs the host's service manager"
  "two_choices|quarro_use_platform(app fake): it already uses host"
  "library_choice|quarro_use_platform(adapter): only executables and tests pick an implementation"
  "unknown_choice|quarro_use_platform(app windows): pick host or fake")

find_program(NINJA ninja REQUIRED)
set(failures 0)
foreach(entry IN LISTS cases)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} case)
  math(EXPR rest "${bar} + 1")
  string(SUBSTRING "${entry}" ${rest} -1 expected)
  set(build ${WORK_DIR}/${case})
  file(REMOVE_RECURSE ${build})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/platform_choice -B ${build} -G Ninja -DCMAKE_MAKE_PROGRAM=${NINJA}
            -DQUARRO_SOURCE_DIR=${QUARRO_SOURCE_DIR} -DCASE=${case}
    RESULT_VARIABLE configured OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps its error texts: compare them with single spaces.
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  if(expected MATCHES "^links (.*)$")
    set(implementation ${CMAKE_MATCH_1})
    if(NOT configured EQUAL 0)
      message(SEND_ERROR "${case}: the configure step failed: ${err}")
      math(EXPR failures "${failures} + 1")
      continue()
    endif()
    execute_process(COMMAND ${NINJA} -C ${build} -t commands app OUTPUT_VARIABLE commands RESULT_VARIABLE listed)
    string(REGEX MATCH "[^\n]* -o app [^\n]*" link_line "${commands}")
    string(FIND "${link_line}" "libadapter.a" adapter_at)
    string(FIND "${link_line}" "lib${implementation}.a" implementation_at)
    if(implementation STREQUAL "quarro_platform_host")
      set(other quarro_platform_fake)
    else()
      set(other quarro_platform_host)
    endif()
    string(FIND "${link_line}" "lib${other}.a" other_at)
    if(NOT listed EQUAL 0 OR adapter_at EQUAL -1 OR implementation_at LESS adapter_at OR NOT other_at EQUAL -1)
      message(SEND_ERROR "${case}: expected lib${implementation}.a after libadapter.a and no lib${other}.a "
                         "in: ${link_line}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(FIND "${err}" "${expected}" found)
    if(configured EQUAL 0 OR found EQUAL -1)
      message(SEND_ERROR "${case}: expected the configure step to fail with \"${expected}\"; "
                         "result ${configured}: ${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()

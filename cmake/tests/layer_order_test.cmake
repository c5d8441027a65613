# Configures layer_order/ and checks what the layer order allows: the links
# down the layers and within a folder pass, each link up or sideways and the
# folder with no place in the order is refused, and nothing else is.
#   cmake -DQUARRO_SOURCE_DIR=<top> -DWORK_DIR=<dir> -P layer_order_test.cmake

set(refusals
  "low_lib in low links high_lib of high, a higher layer"
  "left_other in left links high_lib of high, a higher layer"
  "right_lib in right links left_other of left, a layer beside its own"
  "low_testing_lib in low links right_lib of right, a higher layer"
  "stray_lib in stray: the folder has no place in the layer order")

find_program(NINJA ninja REQUIRED)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/layer_order -B ${WORK_DIR} -G Ninja -DCMAKE_MAKE_PROGRAM=${NINJA}
          -DQUARRO_SOURCE_DIR=${QUARRO_SOURCE_DIR}
  RESULT_VARIABLE configured OUTPUT_VARIABLE out ERROR_VARIABLE err)
include(${CMAKE_CURRENT_LIST_DIR}/expect_refusals.cmake)
quarro_expect_refusals(${configured} "${err}" ${refusals})

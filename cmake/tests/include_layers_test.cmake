# Runs check_include_layers.cmake on a small tree of three layers (two peers
# in the middle one): includes down the layers and within a folder pass, one
# include up and one sideways are refused, and nothing else is.
#   cmake -DQUARRO_SOURCE_DIR=<top> -DWORK_DIR=<dir> -P include_layers_test.cmake

set(tree ${WORK_DIR}/tree)
file(REMOVE_RECURSE ${tree})
foreach(owner low left right high)
  file(WRITE ${tree}/${owner}/include/${owner}/api.hpp "#pragma once\n")
endforeach()
file(WRITE ${tree}/high/src/app.cpp "#include \"high/api.hpp\"\n#include \"left/api.hpp\"\n#include \"low/api.hpp\"\n")
file(WRITE ${tree}/left/src/part.cpp "#include \"low/api.hpp\"\n#include <vector>\n#include \"local.hpp\"\n#include \"other/thing.hpp\"\n")
file(WRITE ${tree}/low/tests/low_test.cpp "  #  include \"high/api.hpp\"  // up\n")
file(WRITE ${tree}/right/src/part.cpp "#include \"left/api.hpp\"\n")

set(refusals
  "low/tests/low_test.cpp includes \"high/api.hpp\" of high, a higher layer"
  "right/src/part.cpp includes \"left/api.hpp\" of left, a layer beside its own")

execute_process(
  COMMAND ${CMAKE_COMMAND} -DROOT=${tree} "-DLAYERS=low;left right;high"
          -P ${QUARRO_SOURCE_DIR}/cmake/check_include_layers.cmake
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
include(${CMAKE_CURRENT_LIST_DIR}/expect_refusals.cmake)
quarro_expect_refusals(${result} "${err}" ${refusals})

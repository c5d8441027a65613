# The layer order of the tree, lowest first. An entry is a folder (relative
# to the top) and the folders below it; entries in one quoted item are peers.
# A target or a source file may use its own entry and lower layers only:
# never a higher layer, never a peer. quarro_check_layer_links() checks the
# links when the tree is configured, cmake/check_include_layers.cmake the
# includes (the ctest include_layer_order).
include(${CMAKE_CURRENT_LIST_DIR}/QuarroTargetGraph.cmake)

set(QUARRO_LAYERS
  "base"
  "platform"
  "runtime"
  "codec"
  "shared tap-windows shell"
  "client ipc"
  "desktop/src/process_entry desktop/src/manage_tap_windows"
  "desktop/src/windows_vpn_service"
  "desktop/src/commands"
  "desktop/src/app"
  "desktop/src/main"
  "tools bench")

# The layer index and the entry of `folder` (relative to the top): the
# entry that is the longest prefix of it. Both empty when no entry holds it.
function(quarro_layer_of folder layers out_index out_entry)
  set(best_index "")
  set(best_entry "")
  set(best_length -1)
  set(index 0)
  foreach(layer IN LISTS layers)
    string(REPLACE " " ";" entries "${layer}")
    foreach(entry IN LISTS entries)
      string(LENGTH "${entry}" length)
      if((folder STREQUAL entry OR folder MATCHES "^${entry}/") AND length GREATER best_length)
        set(best_index ${index})
        set(best_entry ${entry})
        set(best_length ${length})
      endif()
    endforeach()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out_index} "${best_index}" PARENT_SCOPE)
  set(${out_entry} "${best_entry}" PARENT_SCOPE)
endfunction()

# Empty when a user in `from_entry` (layer `from_index`) may use
# `to_entry` (layer `to_index`), else why not.
function(quarro_layer_refusal from_index from_entry to_index to_entry out)
  set(refusal "")
  if(to_index GREATER from_index)
    set(refusal "a higher layer")
  elseif(to_index EQUAL from_index AND NOT to_entry STREQUAL from_entry)
    set(refusal "a layer beside its own")
  endif()
  set(${out} "${refusal}" PARENT_SCOPE)
endfunction()

# Run once the whole tree is configured, like quarro_check_platform_choices:
# refuses a target that links one of a higher layer or of a peer
# (QuarroLayers.cmake), and a target in a folder with no place in the order.
# `root` is the top of the tree, `layers` the order.
function(quarro_check_layer_links root layers)
  _quarro_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(source_dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH folder ${root} ${source_dir})
    # The top's own targets (build settings) belong to no layer.
    if(folder STREQUAL "")
      continue()
    endif()
    quarro_layer_of("${folder}" "${layers}" index entry)
    if(index STREQUAL "")
      message(SEND_ERROR "${target} in ${folder}: the folder has no place in the layer order (QuarroLayers.cmake)")
      continue()
    endif()
    set(layer_${target} ${index})
    set(entry_${target} ${entry})
  endforeach()
  foreach(target IN LISTS targets)
    if(NOT DEFINED layer_${target})
      continue()
    endif()
    _quarro_direct_links(${target} links)
    foreach(dep IN LISTS links)
      if(NOT DEFINED layer_${dep})
        continue()
      endif()
      quarro_layer_refusal(${layer_${target}} ${entry_${target}} ${layer_${dep}} ${entry_${dep}} refusal)
      if(refusal)
        message(SEND_ERROR "${target} in ${entry_${target}} links ${dep} of ${entry_${dep}}, ${refusal}: "
                           "a target links its own folder's targets and lower layers only (QuarroLayers.cmake)")
      endif()
    endforeach()
  endforeach()
endfunction()

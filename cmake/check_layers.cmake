# Fails when a source file under src/ includes a header of a layer it may not
# use. Run as: cmake -DSRC=<src dir> -P check_layers.cmake
#
# common/  nothing but itself
# diff/    common/           patch/  common/           io/  common/
# ops/     diff/ patch/ io/ common/
# binding/ ops/ common/ (and its own headers)
cmake_minimum_required(VERSION 3.25)

set(allowed_common "common")
set(allowed_diff "common;diff")
set(allowed_patch "common;patch")
set(allowed_io "common;io")
set(allowed_ops "common;diff;patch;io;ops")
set(allowed_binding "common;ops;binding")

set(failures "")
foreach(layer common diff patch io ops binding)
  file(GLOB_RECURSE files "${SRC}/${layer}/*.h" "${SRC}/${layer}/*.cpp" "${SRC}/${layer}/*.inc")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^#include \"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" target "${line}")
      if(NOT target IN_LIST allowed_${layer})
        file(RELATIVE_PATH shown "${SRC}" "${file}")
        list(APPEND failures "${shown}: ${line}")
      endif()
    endforeach()
    if(NOT layer STREQUAL "binding")
      file(STRINGS "${file}" napi REGEX "^#include <(node_api|js_native_api)")
      if(napi)
        file(RELATIVE_PATH shown "${SRC}" "${file}")
        list(APPEND failures "${shown}: ${napi}")
      endif()
    endif()
  endforeach()
endforeach()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "includes against the layer order:\n  ${text}")
endif()

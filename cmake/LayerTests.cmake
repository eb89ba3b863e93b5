# Tests of the layering itself (see cmake/Layers.cmake):
#   Layers.<layer>SeesNothingAbove  compiles an include of each layer above <layer> with <layer>'s
#                                   include folders and expects "No such file or directory" (and
#                                   its own header to build, so the probe itself is sound);
#   Layers.IncludeGraph             checks every include of src/ against the layer order, for
#                                   circles between files, and each layer's package list;
#   Layers.IncludeGraphCheckerFindsEachFault   the checker on trees with known faults.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

get_property(kiv_layer_names GLOBAL PROPERTY KIV_LAYERS)

# One header of each layer, to include from elsewhere.
foreach(name ${kiv_layer_names})
  get_property(folder GLOBAL PROPERTY KIV_LAYER_FOLDER_${name})
  file(GLOB headers RELATIVE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/${folder}/*.h)
  list(SORT headers)
  set(kiv_probe_header_${name} "")
  if(headers)
    list(GET headers 0 kiv_probe_header_${name})
  endif()
endforeach()

foreach(name ${kiv_layer_names})
  get_property(visible GLOBAL PROPERTY KIV_LAYER_VISIBLE_${name})
  set(above "")
  foreach(other ${kiv_layer_names})
    get_property(other_folder GLOBAL PROPERTY KIV_LAYER_FOLDER_${other})
    if(NOT other_folder IN_LIST visible AND kiv_probe_header_${other})
      list(APPEND above ${kiv_probe_header_${other}})
    endif()
  endforeach()
  if(NOT above OR NOT kiv_probe_header_${name})
    continue()
  endif()
  string(REPLACE ";" "|" above "${above}")
  # desktop_capture -> DesktopCapture
  string(REPLACE "_" ";" words ${name})
  set(title "")
  foreach(word ${words})
    string(SUBSTRING ${word} 0 1 first)
    string(TOUPPER ${first} first)
    string(SUBSTRING ${word} 1 -1 rest)
    string(APPEND title ${first}${rest})
  endforeach()
  add_test(NAME Layers.${title}SeesNothingAbove
           COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER}
                   -DWORK=${CMAKE_BINARY_DIR}/layer-probes/${name}
                   "-DINCLUDES=$<JOIN:$<TARGET_PROPERTY:kiv_${name},INCLUDE_DIRECTORIES>,|>"
                   "-DDEFINES=$<JOIN:$<TARGET_PROPERTY:kiv_${name},COMPILE_DEFINITIONS>,|>"
                   -DOWN=${kiv_probe_header_${name}} -DABOVE=${above}
                   -P ${CMAKE_SOURCE_DIR}/cmake/ProbeLayer.cmake)
endforeach()

set(kiv_layer_args "")
foreach(name ${kiv_layer_names})
  get_property(folder GLOBAL PROPERTY KIV_LAYER_FOLDER_${name})
  get_property(deps GLOBAL PROPERTY KIV_LAYER_DEPENDS_${name})
  get_property(packages GLOBAL PROPERTY KIV_LAYER_PACKAGES_${name})
  string(REPLACE ";" "," deps "${deps}")
  string(REPLACE ";" "," packages "${packages}")
  list(APPEND kiv_layer_args --layer "${name}=${folder}:${deps}:${packages}")
endforeach()
add_test(NAME Layers.IncludeGraph
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/check_layers.py
                 --src ${CMAKE_SOURCE_DIR}/src --include ${CMAKE_SOURCE_DIR}/include ${kiv_layer_args})
# The checker itself, on trees with one fault of each kind and on a clean one.
add_test(NAME Layers.IncludeGraphCheckerFindsEachFault
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/check_layers.py --self-test)

# The library is built as layers, one static target each, every one seeing only itself and the
# layers below it:
#
#   kiv_common <- kiv_platform <- kiv_rtmp            <- kiv_framework <- kiv_api
#                              <- kiv_desktop_capture <-
#
# A layer's sources are every .c/.cpp below its folder of src/ (a new file lands in its layer
# without an edit here). Sources include each other as "common/X.h", "rtmp/Y.h", relative to
# src/; each layer compiles against an include root of its own in the build tree that holds a
# link to its own folder and to the folders of the layers below it and nothing else, so an
# include that reaches up a layer does not build. Links between layers are PRIVATE; each layer
# links the packages its own files include (cmake/Dependencies.cmake), and the test
# Layers.IncludeGraph checks both the layer order and those package lists: when a file starts to
# include a package's header, the package goes into its layer's PACKAGES below.

set(KIV_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

# What every layer builds with: the public header (and jsoncpp, which it includes), the
# definition that marks the exports of include/kiv/kiv.h for export, and log lines that name
# src/ rather than the include roots.
add_library(kiv_layer_base INTERFACE)
target_include_directories(kiv_layer_base INTERFACE ${CMAKE_SOURCE_DIR}/include)
target_compile_definitions(kiv_layer_base INTERFACE KIV_BUILDING_LIBRARY)
target_link_libraries(kiv_layer_base INTERFACE kivpkg::jsoncpp Threads::Threads)
target_compile_options(kiv_layer_base INTERFACE -fmacro-prefix-map=${KIV_LAYER_ROOT}/=${CMAKE_SOURCE_DIR}/src/)

set(KIV_LAYERS "")

# kiv_layer(<name> FOLDER <folder of src/> [DEPENDS <layers>...] [PACKAGES <packages>...])
# makes the target kiv_<name>.
function(kiv_layer name)
  cmake_parse_arguments(L "" "FOLDER" "DEPENDS;PACKAGES" ${ARGN})
  set(target kiv_${name})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/${L_FOLDER}/*.cpp ${CMAKE_SOURCE_DIR}/src/${L_FOLDER}/*.c)
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)  # a folder still to be written
  endif()
  add_library(${target} STATIC ${sources})

  # The include root: this layer's folder and the folders of every layer below it.
  set(visible ${L_FOLDER})
  foreach(dep ${L_DEPENDS})
    get_property(dep_visible GLOBAL PROPERTY KIV_LAYER_VISIBLE_${dep})
    list(APPEND visible ${dep_visible})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set_property(GLOBAL PROPERTY KIV_LAYER_VISIBLE_${name} ${visible})
  set(root ${KIV_LAYER_ROOT}/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(folder ${visible})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})

  target_link_libraries(${target} PUBLIC kiv_layer_base)
  foreach(dep ${L_DEPENDS})
    target_link_libraries(${target} PRIVATE kiv_${dep})
  endforeach()
  # PUBLIC: a layer's headers may include its packages' headers.
  foreach(p ${L_PACKAGES})
    target_link_libraries(${target} PUBLIC kivpkg::${p})
  endforeach()
  target_compile_options(${target} PRIVATE ${KIV_WARNINGS})
  # Symbols of the layers stay internal to libkiv.so.
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)

  set_property(GLOBAL APPEND PROPERTY KIV_LAYERS ${name})
  set_property(GLOBAL PROPERTY KIV_LAYER_FOLDER_${name} ${L_FOLDER})
  set_property(GLOBAL PROPERTY KIV_LAYER_DEPENDS_${name} ${L_DEPENDS})
  set_property(GLOBAL PROPERTY KIV_LAYER_PACKAGES_${name} ${L_PACKAGES})
endfunction()

kiv_layer(common FOLDER common PACKAGES jpeg)
kiv_layer(platform FOLDER platform DEPENDS common
          PACKAGES yuv avcodec avutil sdl2 curl xcb xcb_shm xcb_randr xcb_xfixes)
kiv_layer(rtmp FOLDER rtmp DEPENDS platform common)
# Screen capturers, frames, regions and the cursor: beside the RTMP client, below the elements
# that capture the screen.
kiv_layer(desktop_capture FOLDER desktop_capture DEPENDS platform common)
kiv_layer(framework FOLDER framework DEPENDS rtmp desktop_capture platform common
          PACKAGES yuv avcodec avformat avutil swscale x264 lame speex faad2 sdl2 webrtc_audio_processing soundtouch swresample sonic)
kiv_layer(api FOLDER kiv DEPENDS framework rtmp desktop_capture platform common PACKAGES sdl2)

# Every folder of src/ is a layer's: a new one would otherwise be left out of the build unseen.
file(GLOB kiv_src_entries LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/*)
get_property(kiv_layer_names GLOBAL PROPERTY KIV_LAYERS)
set(kiv_layer_folders "")
foreach(name ${kiv_layer_names})
  get_property(folder GLOBAL PROPERTY KIV_LAYER_FOLDER_${name})
  list(APPEND kiv_layer_folders ${folder})
endforeach()
foreach(entry ${kiv_src_entries})
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${entry} AND NOT entry IN_LIST kiv_layer_folders)
    message(FATAL_ERROR "src/${entry}/ belongs to no layer: add a kiv_layer() for it in cmake/Layers.cmake")
  endif()
endforeach()

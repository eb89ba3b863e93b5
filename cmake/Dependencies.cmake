# The third-party libraries, each as one imported target of its own, kivpkg::<name>, found through
# pkg-config (libyuv and sonic have no .pc file). A layer links only the ones it uses (see
# cmake/Layers.cmake); kiv_deps gathers them all for test programs and tools that want any.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# kiv_package(<name> <pkg-config module>...): kivpkg::<name> from pkg-config.
function(kiv_package name)
  string(TOUPPER "KIVPKG_${name}" prefix)
  string(REPLACE "-" "_" prefix "${prefix}")
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  add_library(kivpkg::${name} ALIAS PkgConfig::${prefix})
  set_property(GLOBAL APPEND PROPERTY KIV_PACKAGES ${name})
endfunction()

# kiv_library_package(<name> <library> <header>): kivpkg::<name> from find_library/find_path.
function(kiv_library_package name library header)
  find_library(KIVPKG_${name}_LIBRARY ${library} REQUIRED)
  find_path(KIVPKG_${name}_INCLUDE ${header} REQUIRED)
  add_library(kivpkg_${name} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(kivpkg_${name} INTERFACE ${KIVPKG_${name}_LIBRARY})
  target_include_directories(kivpkg_${name} INTERFACE ${KIVPKG_${name}_INCLUDE})
  add_library(kivpkg::${name} ALIAS kivpkg_${name})
  set_property(GLOBAL APPEND PROPERTY KIV_PACKAGES ${name})
endfunction()

kiv_package(jsoncpp jsoncpp)
kiv_package(avformat libavformat)
kiv_package(avcodec libavcodec)
kiv_package(avutil libavutil)
kiv_package(swscale libswscale)
kiv_package(swresample libswresample)
kiv_package(x264 x264)
kiv_package(sdl2 sdl2)
kiv_package(speex speex)
kiv_package(speexdsp speexdsp)
kiv_package(webrtc_audio_processing webrtc-audio-processing)
kiv_package(soundtouch soundtouch)
kiv_package(curl libcurl)
kiv_package(jpeg libjpeg)
kiv_package(faad2 faad2)
kiv_package(lame lame)
kiv_package(xcb xcb)
kiv_package(xcb_shm xcb-shm)
kiv_package(xcb_randr xcb-randr)
kiv_package(xcb_xfixes xcb-xfixes)
kiv_library_package(yuv yuv libyuv.h)
kiv_library_package(sonic sonic sonic.h)

add_library(kiv_deps INTERFACE)
get_property(kiv_all_packages GLOBAL PROPERTY KIV_PACKAGES)
foreach(p ${kiv_all_packages})
  target_link_libraries(kiv_deps INTERFACE kivpkg::${p})
endforeach()

# The names test folders linked before the packages were split: every package, and the two
# libraries found without pkg-config.
add_library(PkgConfig::KIV_PKG ALIAS kiv_deps)
set(KIV_YUV_LIB ${KIVPKG_yuv_LIBRARY})
set(KIV_SONIC_LIB ${KIVPKG_sonic_LIBRARY})

# Every third-party library the core links, found through pkg-config (libyuv has no .pc file).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

pkg_check_modules(KIV_PKG REQUIRED IMPORTED_TARGET
  jsoncpp
  libavformat libavcodec libavutil libswscale libswresample
  x264 sdl2 speex speexdsp webrtc-audio-processing soundtouch libcurl libjpeg faad2 lame
  xcb xcb-shm xcb-randr xcb-xfixes)

find_library(KIV_YUV_LIB yuv REQUIRED)
find_library(KIV_SONIC_LIB sonic REQUIRED)
find_path(KIV_YUV_INCLUDE libyuv.h REQUIRED)

add_library(kiv_deps INTERFACE)
target_link_libraries(kiv_deps INTERFACE PkgConfig::KIV_PKG
  ${KIV_YUV_LIB} ${KIV_SONIC_LIB})
target_include_directories(kiv_deps INTERFACE ${KIV_YUV_INCLUDE})

target_link_libraries(${target} PRIVATE PkgConfig::KIV_PKG ${KIV_YUV_LIB})

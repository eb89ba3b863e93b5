# The local media tests drive the exports too (the kiv_api archive), and share the VOD tests'
# recording sinks (tests/Vod/VodTestUtil.h).
target_link_libraries(${target} PRIVATE kiv_api)
target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../Vod)

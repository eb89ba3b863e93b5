# The device tests drive the exports too (the kiv_api archive).
target_link_libraries(${target} PRIVATE kiv_api)

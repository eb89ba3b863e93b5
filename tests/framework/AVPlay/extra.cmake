# The audio pipeline tests drive the live play exports too (the kiv_api archive).
target_link_libraries(${target} PRIVATE kiv_api)

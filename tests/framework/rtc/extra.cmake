# The RTC tests drive the exports directly (the kiv_api archive).
target_link_libraries(${target} PRIVATE kiv_api)

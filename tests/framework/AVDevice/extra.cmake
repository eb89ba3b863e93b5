# The device tests drive the exports too (the kiv_api archive).
target_link_libraries(${target} PRIVATE kiv_api)
# The examples/ demo, run as a host runs it.
add_dependencies(${target} kiv_demo)
target_compile_definitions(${target} PRIVATE KIV_DEMO_PROGRAM="$<TARGET_FILE:kiv_demo>")

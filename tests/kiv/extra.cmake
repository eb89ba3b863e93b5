# The dispatch tests drive the exports directly (the kiv_api archive) and inspect libkiv.so.
target_link_libraries(${target} PRIVATE kiv_api)
add_dependencies(${target} kiv)
target_compile_definitions(${target} PRIVATE KIV_SHARED_LIBRARY="$<TARGET_FILE:kiv>")

# The dispatch tests drive the exports directly (the kiv_api archive) and inspect libkiv.so.
target_link_libraries(${target} PRIVATE kiv_api)
add_dependencies(${target} kiv)
target_compile_definitions(${target} PRIVATE KIV_SHARED_LIBRARY="$<TARGET_FILE:kiv>")

# A host program that knows only the public header and libkiv.so, in a folder of its own so that
# its log file (beside the executable) is its own.
add_executable(kiv_defaults_host ${CMAKE_CURRENT_LIST_DIR}/host/DefaultsHost.cc)
target_link_libraries(kiv_defaults_host PRIVATE kiv kivpkg::jsoncpp)
target_compile_options(kiv_defaults_host PRIVATE ${KIV_WARNINGS})
set_target_properties(kiv_defaults_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/kiv_host)
add_dependencies(${target} kiv_defaults_host)
target_compile_definitions(${target} PRIVATE KIV_DEFAULTS_HOST="$<TARGET_FILE:kiv_defaults_host>")

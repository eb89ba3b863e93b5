# These tests drive kiv::Init and kiv::UnInit through the exports.
target_link_libraries(${target} PRIVATE kiv_api)

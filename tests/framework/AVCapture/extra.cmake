# The host-configuration test drives kiv::Init (the kiv_api archive).
target_link_libraries(${target} PRIVATE kiv_api)

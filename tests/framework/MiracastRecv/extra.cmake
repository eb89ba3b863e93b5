# The mirroring tests drive the kiv::Miracast exports directly (the kiv_api archive).
target_link_libraries(${target} PRIVATE kiv_api)

# Recording, publishing, live play, VOD and local media through the exports (the kiv_api
# archive), with the simulated machine's control side.
target_link_libraries(${target} PRIVATE kiv_api)

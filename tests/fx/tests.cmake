# Particles draw on the renderer over the draw tests' recording display
# driver; Eigen is the reference of the integration.
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/draw/recording_device.cpp)
# Stand-ins for residency behind the world's interfaces.
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/world/fakes.cpp)

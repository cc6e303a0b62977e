# World sound runs on the world's test base (its renderer on the recording
# display driver, its stand-ins for residency), with world sound's own
# services put back into the world's table.
target_sources(${ZY_TEST_TARGET} PRIVATE
  ${CMAKE_SOURCE_DIR}/tests/draw/recording_device.cpp
  ${CMAKE_SOURCE_DIR}/tests/world/fakes.cpp)
target_include_directories(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/world)
# Fixtures are encoded by the build's VAG encoder.
add_dependencies(${ZY_TEST_TARGET} vagenc)

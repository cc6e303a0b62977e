# The render caches run on the renderer over the draw tests' recording
# display driver, behind the world's own fixture and its stand-ins for the
# load task and seeds.
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/draw/recording_device.cpp)
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/world/fakes.cpp)
# Stored textures: pictures that ImageMagick makes, read through zlib.
find_package(ZLIB REQUIRED)
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/image/imagetest.cpp)
target_link_libraries(${ZY_TEST_TARGET} PRIVATE ZLIB::ZLIB)

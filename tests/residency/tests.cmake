# The scenes are drawn by the renderer over the draw tests' recording
# display driver, with the world tests' stand-ins for what lies above
# residency (render caches, animation, world sound); the image tests'
# helpers make the pictures with ImageMagick.
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/draw/recording_device.cpp
                                         ${CMAKE_SOURCE_DIR}/tests/world/fakes.cpp
                                         ${CMAKE_SOURCE_DIR}/tests/image/imagetest.cpp)
find_package(ZLIB REQUIRED)
target_link_libraries(${ZY_TEST_TARGET} PRIVATE ZLIB::ZLIB)

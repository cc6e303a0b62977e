# The scenes are drawn by the renderer over the draw tests' recording
# display driver; the render caches' own tests run behind the world's
# fixture with its stand-ins for the load task and seeds (tests/world
# fakes); the image tests' helpers make the pictures with ImageMagick and
# read them through zlib.
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/draw/recording_device.cpp
                                         ${CMAKE_SOURCE_DIR}/tests/world/fakes.cpp
                                         ${CMAKE_SOURCE_DIR}/tests/image/imagetest.cpp)
find_package(ZLIB REQUIRED)
target_link_libraries(${ZY_TEST_TARGET} PRIVATE ZLIB::ZLIB)

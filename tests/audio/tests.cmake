# Fixtures are VAG files made by the build's encoder; libsndfile reads the
# WAV fixtures as a second opinion; a renderer over the recording display
# driver initialises the device through a display.
add_dependencies(${ZY_TEST_TARGET} vagenc)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZY_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
target_link_libraries(${ZY_TEST_TARGET} PRIVATE PkgConfig::ZY_SNDFILE)
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/draw/recording_device.cpp)

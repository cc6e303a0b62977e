# The option tests run the built program; the disc image test, the build's
# layout script.
add_dependencies(${ZY_TEST_TARGET} zydemo)
target_compile_definitions(${ZY_TEST_TARGET} PRIVATE ZY_DEMO_PROGRAM="$<TARGET_FILE:zydemo>"
                                                     ZY_CMAKE="${CMAKE_COMMAND}")
# Eigen is the reference of the rotation helpers (test only).
find_package(Eigen3 REQUIRED NO_MODULE)
target_link_libraries(${ZY_TEST_TARGET} PRIVATE Eigen3::Eigen)
# The API's fixture (a store and knowledge base over a temporary host0), an
# application initialised as a program's, and the shared demo-world builders
# under tools.
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/api/api_fixture.cpp
                                         ${CMAKE_SOURCE_DIR}/tests/game/entity/appinit_test.cpp)
target_include_directories(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tools)
# Sounds of the test worlds are encoded by the build's VAG encoder.
add_dependencies(${ZY_TEST_TARGET} vagenc)
# The level builder's tests run the built program and read what it wrote;
# the folder and disc image tests read what the zy_demo_disc target laid out.
add_dependencies(${ZY_TEST_TARGET} levelbuild zy_classes zy_demo_disc)
# The recording display driver stands in for the display of the screen the
# start-up sequence draws its layers on.
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/draw/recording_device.cpp)
# The runs of the demo: its main in a program that reports the error
# channel's count at the end.
add_executable(zydemo_counted ${CMAKE_CURRENT_LIST_DIR}/counted_main.cpp)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zy_link_all zydemo_counted)
add_dependencies(${ZY_TEST_TARGET} zydemo_counted)

# The level builder's tests run the built program and read what it wrote
# through the API's fixture, in an application initialised as a program's;
# the folder and disc image tests read what the zy_demo target laid out.
add_dependencies(${ZY_TEST_TARGET} levelbuild zy_classes zy_demo)
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/api/api_fixture.cpp
                                         ${CMAKE_SOURCE_DIR}/tests/gamedev/appinit_test.cpp)

# The API fixture's own declared classes; the audio component runs on the
# audio tests' recording driver (a header).
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/api/api_fixture.cpp)
target_include_directories(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/api)

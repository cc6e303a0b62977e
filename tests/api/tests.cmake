# The fixture's own declared class.
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/api_fixture.cpp)

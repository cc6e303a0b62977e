# The API tests' fixture: a store and knowledge base over a host0 directory.
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../api/api_fixture.cpp)

# The API's fixture, and the game framework inside an initialised
# application.
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/api/api_fixture.cpp
                                         ${CMAKE_SOURCE_DIR}/tests/game/entity/appinit_test.cpp)

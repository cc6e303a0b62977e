# The fixture's own declared class.
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/api_fixture.cpp)
# Eigen is the reference for group placement.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
target_link_libraries(${ZY_TEST_TARGET} PRIVATE Eigen3::Eigen)
# The world's stand-in cache manager draws the transition caches.
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/world/fakes.cpp)

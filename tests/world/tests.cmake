# The renderer runs on the draw tests' recording display driver; Boost's
# geometry (headers only) is the reference for boxes and polygons.
find_package(Boost REQUIRED)
target_include_directories(${ZY_TEST_TARGET} SYSTEM PRIVATE ${Boost_INCLUDE_DIRS})
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/draw/recording_device.cpp)
# Stand-ins for the areas above the world, behind its interfaces.
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fakes.cpp)
# Ray queries are checked against Embree on the same triangles.
find_package(embree 3 REQUIRED)
target_link_libraries(${ZY_TEST_TARGET} PRIVATE embree)
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/embree_oracle.cpp)
# The image tests' helpers: work directories, outside tools, PNM oracles.
find_package(ZLIB REQUIRED)
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/image/imagetest.cpp)
target_link_libraries(${ZY_TEST_TARGET} PRIVATE ZLIB::ZLIB)
# Eigen is the reference for mover and cluster transforms and relative accessors.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
target_link_libraries(${ZY_TEST_TARGET} PRIVATE Eigen3::Eigen)

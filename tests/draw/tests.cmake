find_package(Eigen3 REQUIRED NO_MODULE)
target_link_libraries(${ZY_TEST_TARGET} PRIVATE Eigen3::Eigen)
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/recording_device.cpp)

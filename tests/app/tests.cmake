# Eigen is the reference for layer placement; the recording display driver
# stands in for the display in the frame and screen tests; libhersheyfont
# is the reference for the vector font (tests only, never the engine).
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
target_link_libraries(${ZY_TEST_TARGET} PRIVATE Eigen3::Eigen)
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/draw/recording_device.cpp)
find_library(ZY_HERSHEY_LIBRARY hersheyfont REQUIRED)
find_path(ZY_HERSHEY_INCLUDE hersheyfont.h REQUIRED)
target_link_libraries(${ZY_TEST_TARGET} PRIVATE ${ZY_HERSHEY_LIBRARY})
target_include_directories(${ZY_TEST_TARGET} PRIVATE ${ZY_HERSHEY_INCLUDE})
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/layer_fixture.cpp)
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/api/api_fixture.cpp)
# The sound heard through a screen is encoded by the build's VAG encoder.
add_dependencies(${ZY_TEST_TARGET} vagenc)

# Eigen is the reference the matrix and quaternion tests compare against.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
target_link_libraries(${ZY_TEST_TARGET} PRIVATE Eigen3::Eigen)

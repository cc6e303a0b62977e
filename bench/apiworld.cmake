# Eigen is the peer of group placement.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
target_link_libraries(${ZY_BENCH_TARGET} PRIVATE Eigen3::Eigen)

# The microcode stages are measured against the same work written with Eigen.
find_package(Eigen3 REQUIRED NO_MODULE)
target_link_libraries(${ZY_BENCH_TARGET} PRIVATE Eigen3::Eigen)

# Particles are measured against the same integration written with Eigen
# arrays (headers only).
find_package(Eigen3 REQUIRED NO_MODULE)
target_link_libraries(${ZY_BENCH_TARGET} PRIVATE Eigen3::Eigen)

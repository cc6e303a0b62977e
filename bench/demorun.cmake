# The runs time the demo's folder and disc image of this build.
target_compile_definitions(${ZY_BENCH_TARGET} PRIVATE ZY_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(${ZY_BENCH_TARGET} zy_demo_disc)

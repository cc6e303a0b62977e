# The box tree is measured against Boost.Geometry's R*-tree (headers only).
find_package(Boost REQUIRED)
target_include_directories(${ZY_BENCH_TARGET} SYSTEM PRIVATE ${Boost_INCLUDE_DIRS})

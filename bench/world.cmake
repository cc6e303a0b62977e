# The box tree is measured against Boost.Geometry's R*-tree (headers only).
find_package(Boost REQUIRED)
target_include_directories(${ZY_BENCH_TARGET} SYSTEM PRIVATE ${Boost_INCLUDE_DIRS})
# The body index is measured against Bullet's dynamic-tree broadphase.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BULLET REQUIRED bullet)
target_include_directories(${ZY_BENCH_TARGET} SYSTEM PRIVATE ${BULLET_INCLUDE_DIRS})
target_link_libraries(${ZY_BENCH_TARGET} PRIVATE BulletCollision LinearMath)
# Ray queries of meshes and intersection meshes against Embree.
find_package(embree 3 REQUIRED)
target_link_libraries(${ZY_BENCH_TARGET} PRIVATE embree)

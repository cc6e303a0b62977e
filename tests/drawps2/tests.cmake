# Golden frames are compared with Mesa's llvmpipe through OSMesa; skinning
# with Eigen's matrix blend.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZY_OSMESA REQUIRED IMPORTED_TARGET osmesa)
target_link_libraries(${ZY_TEST_TARGET} PRIVATE PkgConfig::ZY_OSMESA)
find_package(Eigen3 REQUIRED NO_MODULE)
target_link_libraries(${ZY_TEST_TARGET} PRIVATE Eigen3::Eigen)

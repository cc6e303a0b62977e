# Mesa's software rasteriser through OSMesa is the drawing tests' oracle.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZY_OSMESA REQUIRED IMPORTED_TARGET osmesa)
target_link_libraries(${ZY_TEST_TARGET} PRIVATE PkgConfig::ZY_OSMESA)
add_dependencies(${ZY_TEST_TARGET} vagenc)

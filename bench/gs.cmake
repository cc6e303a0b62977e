# The GS model is measured against Mesa's llvmpipe through OSMesa.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZY_OSMESA REQUIRED IMPORTED_TARGET osmesa)
target_link_libraries(${ZY_BENCH_TARGET} PRIVATE PkgConfig::ZY_OSMESA)
target_include_directories(${ZY_BENCH_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests)

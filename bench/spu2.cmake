# The ADPCM decoder is measured against libavcodec's.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZY_AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
target_link_libraries(${ZY_BENCH_TARGET} PRIVATE PkgConfig::ZY_AVCODEC)

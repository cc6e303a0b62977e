# The sound helper's WAV reader is measured against libsndfile's.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZY_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
target_link_libraries(${ZY_BENCH_TARGET} PRIVATE PkgConfig::ZY_SNDFILE)

# The GS model is measured against Mesa's llvmpipe through OSMesa.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZY_OSMESA REQUIRED IMPORTED_TARGET osmesa)
target_link_libraries(${ZY_BENCH_TARGET} PRIVATE PkgConfig::ZY_OSMESA)
target_include_directories(${ZY_BENCH_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
# Its thread counts: one each by default, the caller's kept.
if(ZY_BUILD_TESTS)
  add_test(NAME bench.gs_threads
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/scripts/gs_bench_threads_test.sh $<TARGET_FILE:${ZY_BENCH_TARGET}>)
endif()

# The benchmark compares the engine's MD5 with OpenSSL's.
target_link_libraries(${ZY_BENCH_TARGET} PRIVATE crypto)

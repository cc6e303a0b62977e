# The object store's loads are measured against SQLite.
target_link_libraries(${ZY_BENCH_TARGET} PRIVATE sqlite3)

# The knowledge base is measured against SQLite.
target_link_libraries(${ZY_BENCH_TARGET} PRIVATE sqlite3)

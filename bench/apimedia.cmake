# The clip is stored in a volume: it needs the build's class files.
target_include_directories(${ZY_BENCH_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(${ZY_BENCH_TARGET} PRIVATE ZY_CLASS_DIR="${CMAKE_BINARY_DIR}/classes")
add_dependencies(${ZY_BENCH_TARGET} zy_classes)

# World sound's frame is measured against OpenAL Soft's source updates.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZY_OPENAL REQUIRED IMPORTED_TARGET openal)
target_link_libraries(${ZY_BENCH_TARGET} PRIVATE PkgConfig::ZY_OPENAL)
# The cached buffers read a stored clip: its volume needs the build's class
# files.
target_include_directories(${ZY_BENCH_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(${ZY_BENCH_TARGET} PRIVATE ZY_CLASS_DIR="${CMAKE_BINARY_DIR}/classes")
add_dependencies(${ZY_BENCH_TARGET} zy_classes)

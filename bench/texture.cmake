# The texture unpack is measured against libpng on the recording display
# driver of the draw tests, with the world's stand-ins for residency; the
# database takes its class descriptions from the build's class files.
find_package(PNG REQUIRED)
target_link_libraries(${ZY_BENCH_TARGET} PRIVATE PNG::PNG)
target_sources(${ZY_BENCH_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/draw/recording_device.cpp
                                          ${CMAKE_SOURCE_DIR}/tests/world/fakes.cpp)
target_include_directories(${ZY_BENCH_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(${ZY_BENCH_TARGET} PRIVATE ZY_CLASS_DIR="${CMAKE_BINARY_DIR}/classes")
add_dependencies(${ZY_BENCH_TARGET} zy_classes)

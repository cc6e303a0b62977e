# The game-phase pass runs on a small level built by the demo's test
# fixtures (a store over a temporary host0, the recording display driver).
find_package(GTest REQUIRED)
target_link_libraries(${ZY_BENCH_TARGET} PRIVATE GTest::gtest)
target_sources(${ZY_BENCH_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/api/api_fixture.cpp
               ${CMAKE_SOURCE_DIR}/tests/draw/recording_device.cpp)
target_include_directories(${ZY_BENCH_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tools)
target_compile_definitions(${ZY_BENCH_TARGET} PRIVATE ZY_CLASS_DIR="${CMAKE_BINARY_DIR}/classes")
add_dependencies(${ZY_BENCH_TARGET} zy_classes)

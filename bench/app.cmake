# The frame step runs on the recording display driver of the draw tests;
# the vector font's layout is measured against libhersheyfont's paths
# (benchmark only, never linked into the engine).
find_library(ZY_HERSHEY_LIBRARY hersheyfont REQUIRED)
find_path(ZY_HERSHEY_INCLUDE hersheyfont.h REQUIRED)
target_link_libraries(${ZY_BENCH_TARGET} PRIVATE ${ZY_HERSHEY_LIBRARY})
target_include_directories(${ZY_BENCH_TARGET} PRIVATE ${ZY_HERSHEY_INCLUDE} ${CMAKE_SOURCE_DIR}/tests)
target_sources(${ZY_BENCH_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/draw/recording_device.cpp)

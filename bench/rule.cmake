# The rule interpreter is measured against Lua 5.4.
find_path(ZY_LUA_INCLUDE lua.h PATH_SUFFIXES lua5.4 REQUIRED)
find_library(ZY_LUA_LIBRARY NAMES lua5.4 REQUIRED)
target_include_directories(${ZY_BENCH_TARGET} PRIVATE ${ZY_LUA_INCLUDE})
target_link_libraries(${ZY_BENCH_TARGET} PRIVATE ${ZY_LUA_LIBRARY})

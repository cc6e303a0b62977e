find_package(ZLIB REQUIRED)
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/imagetest.cpp)
target_link_libraries(${ZY_TEST_TARGET} PRIVATE ZLIB::ZLIB)

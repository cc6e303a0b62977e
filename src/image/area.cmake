find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
target_link_libraries(${ZY_AREA_TARGET} PUBLIC PNG::PNG JPEG::JPEG)

# Frames are written as PNG files through libpng.
find_package(PNG REQUIRED)
target_link_libraries(${ZY_AREA_TARGET} PUBLIC PNG::PNG)

# Frames are written as PNG files through libpng.
find_package(PNG REQUIRED)
target_link_libraries(${ZY_AREA_TARGET} PUBLIC PNG::PNG)
# The live display window speaks to the X server through Xlib.
find_package(X11 REQUIRED)
target_link_libraries(${ZY_AREA_TARGET} PUBLIC X11::X11)

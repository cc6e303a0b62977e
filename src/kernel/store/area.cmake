# The demangler behind the stored class names.
target_link_libraries(${ZY_AREA_TARGET} PUBLIC /usr/lib/x86_64-linux-gnu/libiberty.a)

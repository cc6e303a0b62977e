# Fixtures are VAG files made by the build's encoder.
add_dependencies(${ZY_TEST_TARGET} vagenc)

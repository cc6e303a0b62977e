# Operator results for random operands: integers with 32-bit wrap-around in
# Python, floats as numpy float32 operations (Debian's python3-numpy, so
# the system interpreter).
set(ZY_OPERATOR_CASES ${CMAKE_CURRENT_BINARY_DIR}/generated/game/script/operator_cases.h)
add_custom_command(
  OUTPUT ${ZY_OPERATOR_CASES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated/game/script
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/game/script/operator_oracle.py ${ZY_OPERATOR_CASES} 35
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/game/script/operator_oracle.py
  COMMENT "Generating operator results with Python and numpy")
target_sources(${ZY_TEST_TARGET} PRIVATE ${ZY_OPERATOR_CASES})
target_include_directories(${ZY_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

# Eigen is the reference of the vector and quaternion natives.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
target_link_libraries(${ZY_TEST_TARGET} PRIVATE Eigen3::Eigen)

# The API's fixture, and the game framework inside an initialised
# application.
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/api/api_fixture.cpp
                                         ${CMAKE_SOURCE_DIR}/tests/game/entity/appinit_test.cpp)

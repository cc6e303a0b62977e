# The expected GUID bytes come from Python's uuid module, not from our code.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ZY_GUID_ORACLE ${CMAKE_CURRENT_BINARY_DIR}/generated/com/guid_oracle.h)
add_custom_command(
  OUTPUT ${ZY_GUID_ORACLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated/com
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/com/guid_oracle.py ${ZY_GUID_ORACLE}
          kUnknownBytes=00000000-0000-0000-C000-000000000046
          kClassFactoryBytes=00000001-0000-0000-C000-000000000046
          kHighBitsBytes=FFFFFFFF-8001-F00D-8899-AABBCCDDEEFF
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/com/guid_oracle.py
  COMMENT "Generating GUID bytes with Python's uuid module")
target_sources(${ZY_TEST_TARGET} PRIVATE ${ZY_GUID_ORACLE})
target_include_directories(${ZY_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

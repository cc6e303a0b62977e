# The machine text grammar is turned into its parser by byacc at build time.
find_program(ZY_BYACC byacc REQUIRED)
set(gen ${CMAKE_BINARY_DIR}/generated/gamedev)
file(MAKE_DIRECTORY ${gen})
add_custom_command(
  OUTPUT ${gen}/machgram.cpp ${gen}/machgram.h
  COMMAND ${ZY_BYACC} -p machine -d -o ${gen}/machgram.cpp -H ${gen}/machgram.h ${CMAKE_CURRENT_LIST_DIR}/machgram.y
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/machgram.y
  COMMENT "byacc machgram.y")
target_sources(${ZY_AREA_TARGET} PRIVATE ${gen}/machgram.cpp ${gen}/machgram.h)
target_include_directories(${ZY_AREA_TARGET} PUBLIC ${CMAKE_BINARY_DIR}/generated)

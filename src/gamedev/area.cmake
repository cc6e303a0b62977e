# The machine text, schema text and rule script grammars are turned into
# their parsers by byacc at build time. (Included inside zy_area: names of its own only.)
find_program(ZY_BYACC byacc REQUIRED)
set(zy_gamedev_gen ${CMAKE_BINARY_DIR}/generated/gamedev)
file(MAKE_DIRECTORY ${zy_gamedev_gen})
foreach(zy_gamedev_grammar machgram:machine schemagram:schema rulegram:rule)
  string(REPLACE ":" ";" zy_gamedev_parts ${zy_gamedev_grammar})
  list(GET zy_gamedev_parts 0 zy_gamedev_file)
  list(GET zy_gamedev_parts 1 zy_gamedev_prefix)
  add_custom_command(
    OUTPUT ${zy_gamedev_gen}/${zy_gamedev_file}.cpp ${zy_gamedev_gen}/${zy_gamedev_file}.h
    COMMAND ${ZY_BYACC} -p ${zy_gamedev_prefix} -d -o ${zy_gamedev_gen}/${zy_gamedev_file}.cpp
            -H ${zy_gamedev_gen}/${zy_gamedev_file}.h ${CMAKE_CURRENT_LIST_DIR}/${zy_gamedev_file}.y
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${zy_gamedev_file}.y
    COMMENT "byacc ${zy_gamedev_file}.y")
  target_sources(${ZY_AREA_TARGET} PRIVATE ${zy_gamedev_gen}/${zy_gamedev_file}.cpp
                 ${zy_gamedev_gen}/${zy_gamedev_file}.h)
endforeach()
target_include_directories(${ZY_AREA_TARGET} PUBLIC ${CMAKE_BINARY_DIR}/generated)

# The expected identifier bytes come from Python's uuid module.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ZY_GAME_GUIDS ${CMAKE_CURRENT_BINARY_DIR}/generated/game/entity/guid_oracle.h)
add_custom_command(
  OUTPUT ${ZY_GAME_GUIDS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated/game/entity
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/com/guid_oracle.py ${ZY_GAME_GUIDS}
          kVariantClass=3719334D-F289-4099-91BC-B4104E4F38A6
          kCollectionClass=33619920-1E12-4887-A86E-26302CEA563A
          kMapClass=54CA28A7-8B5A-4FEE-83D4-BA7151C88EF2
          kVariantIid=9849D499-A502-4A36-9C1A-FAEF9F82FCFA
          kZytVariantIid=879A4BD4-5071-4A43-91FD-22B844CC6E72
          kCollectionIid=67628BBE-2764-4C99-B542-08A581B762C8
          kZytCollectionIid=3482B4CC-91FA-4188-ABB6-C4F6C53E9386
          kMapIid=53EF469D-BB3C-4F85-9D4C-5967F1342018
          kZytMapIid=15A16D27-860B-4722-95EB-07A88E8A1CF5
          kMessageTypeClass=FB396621-7F44-4CBB-B4BE-4633D4CA7611
          kMessageClass=9D14538D-543A-4836-AEB7-4EABFBAD5104
          kMessageManagerClass=F2D80091-974F-4A2A-98EE-3F7F4BB7B5CB
          kMessageTypeIid=5EBE3824-B7E5-4D3F-86A5-1D1B05803E75
          kMessageIid=B6EE07AF-E357-418D-8F15-A4C7E0A249B8
          kZytMessageIid=CA2CA730-CCDA-4DCF-B969-0C409E93AAF6
          kMessageManagerIid=904ED15B-EC42-478A-84A1-1B43AC0D714C
          kZytMessageManagerIid=B325D28A-CF00-4642-8C61-B83D97871CDC
          kEntityIid=30CC2D65-FB43-4F73-B1F8-0CBC60A9D6F5
          kEntityFactoryIid=1AF31823-8B88-4D8A-BA46-46400A996365
          kMessagePeerIid=8EE8F88A-D4C7-46D7-9C20-EA873644EF4D
          kEntityInstanceIid=C21D0ABA-15B8-416A-BBCF-9D7B27AC3EA8
          kEntityInstance2Iid=D32ECC39-45A7-40F6-BCD9-CD97064A09DD
          kEntityManagerClass=19320585-D662-43FF-A6D5-304F4311E6B3
          kEntityManagerIid=8DA08E2B-C989-40D6-A5EC-AA7EEB1E2114
          kEntityManager2Iid=754ED563-E521-4F42-A6E6-286B18FD28CD
          kZytEntityManagerIid=42DA706A-8681-4331-AC6F-D4DAB4D8F23F
          kEntityIteratorIid=C6C398B5-FF58-45B1-A9A4-B1396F8DD710
          kIntersectionManagerClass=3B5FF451-AF44-494A-B313-E22033B4A042
          kIntersectionManagerIid=8F4C5A22-3B12-42CF-87B0-FFE5E1F17568
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/com/guid_oracle.py
  COMMENT "Generating the framework's identifier bytes with Python's uuid module")
target_sources(${ZY_TEST_TARGET} PRIVATE ${ZY_GAME_GUIDS})
target_include_directories(${ZY_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

# The tick manager's random sequence, computed in Python.
set(ZY_TICK_RANDOM ${CMAKE_CURRENT_BINARY_DIR}/generated/game/entity/tick_random.h)
add_custom_command(
  OUTPUT ${ZY_TICK_RANDOM}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated/game/entity
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/game/entity/tick_random_oracle.py ${ZY_TICK_RANDOM} 1003
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/game/entity/tick_random_oracle.py
  COMMENT "Generating the tick generator's sequence with Python")
target_sources(${ZY_TEST_TARGET} PRIVATE ${ZY_TICK_RANDOM})

# The API's fixture (a store and knowledge base over a temporary host0).
target_sources(${ZY_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/api/api_fixture.cpp)

# The framework's fixture builds its test entities and factories on the
# ready bases, which stand with the messages one area up: this program links
# that area too. (The entity area's own link order is checked by its
# link-check program.)
target_link_libraries(${ZY_TEST_TARGET} PRIVATE zy_game_script)

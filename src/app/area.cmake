# The vector font's glyph strings come from the published Hershey Roman
# Simplex font (Debian's hershey-fonts-data), written into a source file at
# build time.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ZY_JHF_FONT /usr/share/hershey-fonts/rowmans.jhf)
if(NOT EXISTS ${ZY_JHF_FONT})
  message(FATAL_ERROR "${ZY_JHF_FONT} is missing (scripts/setup.sh installs hershey-fonts-data)")
endif()
set(gen ${CMAKE_BINARY_DIR}/generated/app)
file(MAKE_DIRECTORY ${gen})
add_custom_command(
  OUTPUT ${gen}/romans.cpp
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/jhfstrings.py ${ZY_JHF_FONT} ${gen}/romans.cpp
          kRomanSimplexGlyphs 96
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/jhfstrings.py ${ZY_JHF_FONT}
  COMMENT "Hershey Roman Simplex glyph strings")
target_sources(${ZY_AREA_TARGET} PRIVATE ${gen}/romans.cpp)

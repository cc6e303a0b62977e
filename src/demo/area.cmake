# The demo program: a one-line main over the area's zydemoMain, so that the
# test programs (which bring GoogleTest's main) can link the area as it is.
# It links every area; the call is deferred until all of them are declared.
add_executable(zydemo ${CMAKE_CURRENT_LIST_DIR}/program/main.cpp)
set_target_properties(zydemo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src/demo)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zy_link_all zydemo)

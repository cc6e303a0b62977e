# Areas: one OBJECT library per folder, so that no static registration is
# dropped by the linker. Executables link every area up to their own. The
# areas and their order: CMakeLists.txt and docs/architecture.md.
set(ZY_AREA_ORDER "" CACHE INTERNAL "")
# Every executable links at least the hardware models, below everything,
# and the foundation group (the rest of the host layer, the IOP modules and
# the foundation areas utils to net), whose parts call each other.
set(ZY_FOUNDATION_FIRST platform_ee)
set(ZY_FOUNDATION_LAST net)

function(zy_area name dir)
  set(order ${ZY_AREA_ORDER})
  list(APPEND order ${name})
  set(ZY_AREA_ORDER "${order}" CACHE INTERNAL "")
  set_property(GLOBAL PROPERTY ZY_AREA_DIR_${name} ${dir})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/area.cmake)
    set(ZY_AREA_HAS_CMAKE TRUE)
  else()
    set(ZY_AREA_HAS_CMAKE FALSE)
  endif()
  if(srcs OR ZY_AREA_HAS_CMAKE)
    add_library(zy_${name} OBJECT ${srcs})
    target_include_directories(zy_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/platform)
    target_link_libraries(zy_${name} PUBLIC Threads::Threads)
    if(ZY_AREA_HAS_CMAKE)
      # area.cmake may add generated sources and link libraries (PUBLIC).
      set(ZY_AREA_TARGET zy_${name})
      include(${CMAKE_SOURCE_DIR}/${dir}/area.cmake)
    endif()
    set_property(GLOBAL PROPERTY ZY_AREA_EXISTS_${name} TRUE)
    if(ZY_FUZZ)
      zy_fuzz_copy(zy_${name} zy_fz_${name})
    endif()
  endif()
endfunction()

# Turns an area's grammar <file>.y into its parser with byacc at build time
# (symbols prefixed with `prefix`); the parser and its header go to
# generated/<area folder below src>/, included as "<area folder>/<file>.h".
# Called from an area.cmake.
find_program(ZY_BYACC byacc REQUIRED)
function(zy_byacc_grammar file prefix)
  get_filename_component(dir ${CMAKE_CURRENT_LIST_DIR} ABSOLUTE)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${dir})
  set(gen ${CMAKE_BINARY_DIR}/generated/${rel})
  file(MAKE_DIRECTORY ${gen})
  add_custom_command(
    OUTPUT ${gen}/${file}.cpp ${gen}/${file}.h
    COMMAND ${ZY_BYACC} -p ${prefix} -d -o ${gen}/${file}.cpp -H ${gen}/${file}.h ${dir}/${file}.y
    DEPENDS ${dir}/${file}.y
    COMMENT "byacc ${file}.y")
  target_sources(${ZY_AREA_TARGET} PRIVATE ${gen}/${file}.cpp ${gen}/${file}.h)
  target_include_directories(${ZY_AREA_TARGET} PUBLIC ${CMAKE_BINARY_DIR}/generated)
endfunction()

# Flags of everything a libFuzzer program links: coverage for the fuzzer,
# ASan and UBSan, the system allocator behind the global operators (the
# engine heap with ZY_FUZZ_ENGINE_HEAP, so that a run with a small
# ZY_FUZZ_HEAP_LIMIT reaches the out-of-memory paths; ASan then sees only
# what the host layer and the targets themselves allocate).
set(ZY_FUZZ_COMPILE_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
if(ZY_FUZZ_ENGINE_HEAP)
  # libFuzzer's own blocks stay with the system allocator (engineheap.cpp
  # brackets each input). The allocation operators answer null when the
  # heap is full, which UBSan reports as a null return from a function
  # declared never to.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/utils/newdelete.cpp PROPERTIES
                              COMPILE_OPTIONS -fno-sanitize=returns-nonnull-attribute
                              COMPILE_DEFINITIONS ZY_FUZZ_ENGINE_HEAP=1)
endif()

# A second, instrumented build of an area for the fuzz programs, so that
# the preset's own tests and benchmarks stay uninstrumented. It takes the
# area's sources (generated ones included) and link libraries as they are.
function(zy_fuzz_copy from to)
  get_target_property(srcs ${from} SOURCES)
  add_library(${to} OBJECT ${srcs})
  target_include_directories(${to} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/platform)
  get_target_property(libs ${from} INTERFACE_LINK_LIBRARIES)
  if(libs)
    target_link_libraries(${to} PUBLIC ${libs})
  endif()
  get_target_property(incs ${from} INCLUDE_DIRECTORIES)
  if(incs)
    target_include_directories(${to} PRIVATE ${incs})
  endif()
  if(NOT ZY_FUZZ_ENGINE_HEAP)
    target_compile_definitions(${to} PUBLIC ZY_SYSTEM_ALLOC=1)
  endif()
  target_compile_options(${to} PUBLIC ${ZY_FUZZ_COMPILE_FLAGS})
endfunction()

# Link every existing area up to and including `upto` (and at least the
# foundation group) into target; the optional third argument is the name
# prefix of the areas' libraries (zy_fz_ for the instrumented copies).
function(zy_link_upto target upto)
  set(prefix zy_)
  if(ARGC GREATER 2)
    set(prefix ${ARGV2})
  endif()
  list(FIND ZY_AREA_ORDER ${upto} last)
  list(FIND ZY_AREA_ORDER ${ZY_FOUNDATION_LAST} flast)
  if(last LESS flast)
    set(last ${flast})
  endif()
  set(i 0)
  foreach(a IN LISTS ZY_AREA_ORDER)
    if(i GREATER last)
      break()
    endif()
    get_property(exists GLOBAL PROPERTY ZY_AREA_EXISTS_${a})
    if(exists)
      target_link_libraries(${target} PRIVATE ${prefix}${a})
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/platform)
endfunction()

function(zy_link_all target)
  list(GET ZY_AREA_ORDER -1 lastarea)
  zy_link_upto(${target} ${lastarea})
endfunction()

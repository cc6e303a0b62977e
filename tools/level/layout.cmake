# Lays out the demo's folder around its data/: classes/ holds exactly the
# build's class files, bin/zydemo the program (when there is one).
#   cmake -DFOLDER=<folder> -DCLASSES=<class dir> [-DPROGRAM=<zydemo>] -P layout.cmake
file(REMOVE_RECURSE ${FOLDER}/classes ${FOLDER}/bin)
file(GLOB classes ${CLASSES}/*.class)
if(NOT classes)
  message(FATAL_ERROR "no class files in ${CLASSES}")
endif()
file(COPY ${classes} DESTINATION ${FOLDER}/classes)
if(PROGRAM)
  file(COPY ${PROGRAM} DESTINATION ${FOLDER}/bin FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  get_filename_component(name ${PROGRAM} NAME)
  if(NOT name STREQUAL "zydemo")
    file(RENAME ${FOLDER}/bin/${name} ${FOLDER}/bin/zydemo)
  endif()
endif()

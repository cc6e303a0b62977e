# Lays out the demo's folder around its data/: classes/ holds exactly the
# build's class files, bin/zydemo the program (when there is one); then
# makes the disc image of the folder.
#   cmake -DFOLDER=<folder> -DCLASSES=<class dir> [-DPROGRAM=<zydemo>]
#         -DIMAGE=<image> -DXORRISO=<xorriso> -P layout.cmake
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
# ISO level 2 keeps the class files' names whole (level 1 cuts them to
# 8.3). A level builder's staging folder (one under way, or one a killed
# build left) is no part of the disc.
execute_process(COMMAND ${XORRISO} -as mkisofs -quiet -iso-level 2 -V ZYDEMO -m .levelbuild.* -o ${IMAGE}.part ${FOLDER}
                RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  file(REMOVE ${IMAGE}.part)
  message(FATAL_ERROR "xorriso could not make ${IMAGE} from ${FOLDER}")
endif()
file(RENAME ${IMAGE}.part ${IMAGE})

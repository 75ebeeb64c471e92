# Fails when the template in the tree (po/torvane-desktop.pot) is not the one
# the sources make (a text missing, or one no source has any more), or when a
# catalogue leaves a message of the template untranslated (or fuzzy). -DXGETTEXT= -DMSGCMP= -DSOURCE_ROOT= -DVERSION=
# -DOUTPUT= (the freshly extracted template) -DTEMPLATE= -DPO_FILES=
include("${CMAKE_CURRENT_LIST_DIR}/ExtractMessages.cmake")
execute_process(COMMAND "${MSGCMP}" --use-untranslated "${TEMPLATE}" "${OUTPUT}" RESULT_VARIABLE missing)
execute_process(COMMAND "${MSGCMP}" --use-untranslated "${OUTPUT}" "${TEMPLATE}" RESULT_VARIABLE stale)
if(NOT missing EQUAL 0 OR NOT stale EQUAL 0)
  message(FATAL_ERROR "po/torvane-desktop.pot is not the template of the sources: run "
    "cmake --build BUILD --target torvane-desktop-update-po, translate, and commit the template and catalogues")
endif()
foreach(po IN LISTS PO_FILES)
  execute_process(COMMAND "${MSGCMP}" "${po}" "${TEMPLATE}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${po} does not translate every message of po/torvane-desktop.pot")
  endif()
endforeach()
message(STATUS "template and catalogues current")

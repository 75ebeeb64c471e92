# Page scripts are kept as .js files and compiled in as string constants:
#   torvane_embed_text(TARGET target FILES scripts/a.js ...)
# makes <build>/generated/<folder>/scripts/a.js.h declaring
#   inline constexpr std::string_view torvane::embedded::a = R"...";
# and makes the target depend on it. Run with -P to write one header.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" content)
  string(FIND "${content}" ")torvane_text\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
  endif()
  file(WRITE "${OUTPUT}.tmp"
    "#pragma once\n// Generated from ${INPUT}; edit that file.\n#include <string_view>\n\n"
    "namespace torvane::embedded {\ninline constexpr std::string_view ${NAME} = R\"torvane_text(${content})torvane_text\";\n}\n")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

function(torvane_embed_text)
  cmake_parse_arguments(ARG "" "TARGET" "FILES" ${ARGN})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(outputs)
  foreach(file ${ARG_FILES})
    get_filename_component(name ${file} NAME_WE)
    set(output ${CMAKE_BINARY_DIR}/generated/${folder}/${file}.h)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/${file} -DOUTPUT=${output} -DNAME=${name}
              -P ${CMAKE_SOURCE_DIR}/cmake/EmbedText.cmake
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${file} ${CMAKE_SOURCE_DIR}/cmake/EmbedText.cmake
      COMMENT "Embedding ${folder}/${file}" VERBATIM)
    list(APPEND outputs ${output})
  endforeach()
  target_sources(${ARG_TARGET} PRIVATE ${outputs})
endfunction()

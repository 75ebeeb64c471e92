# Writes the message template OUTPUT from the sources named in po/POTFILES, and the
# desktop entries. -DXGETTEXT= -DSOURCE_ROOT= -DVERSION= -DOUTPUT=
file(STRINGS "${SOURCE_ROOT}/po/POTFILES" sources REGEX "^[^#]")
set(header --package-name=torvane-desktop "--package-version=${VERSION}" --copyright-holder=Torvane)
# No default keywords: the sources mark texts with our own functions only.
execute_process(
  COMMAND "${XGETTEXT}" --from-code=UTF-8 --language=C++ --keyword --keyword=tr --keyword=trNoop
    --keyword=trFormat --flag=trFormat:1:c-format --add-comments=TRANSLATORS: ${header} --directory=${SOURCE_ROOT} --output=${OUTPUT} ${sources}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "xgettext on the sources: ${status}")
endif()
execute_process(
  COMMAND "${XGETTEXT}" --from-code=UTF-8 --language=Desktop --join-existing ${header} --directory=${SOURCE_ROOT}
    --output=${OUTPUT} packaging/desktop-entry.desktop.in packaging/autostart.desktop.in
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "xgettext on the desktop entries: ${status}")
endif()

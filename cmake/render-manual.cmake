# Renders the man page PAGE as the Windows zip's manual, TEXT: plain UTF-8
# text at 80 columns, without the terminal's bold and underlining, its runs
# of blank lines folded into one, with CR LF line ends. groff's output
# holds no date or path of the build, so the zip repeats.
execute_process(COMMAND "${GROFF}" -man -Tutf8 -rLL=80n -P-cbou "${PAGE}"
                OUTPUT_VARIABLE text ERROR_VARIABLE complaints RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT complaints STREQUAL "")
  message(FATAL_ERROR "groff could not render ${PAGE} (${status}): ${complaints}")
endif()
string(REGEX REPLACE " +\n" "\n" text "${text}")
string(REGEX REPLACE "\n\n\n+" "\n\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${TEXT}" "${text}")

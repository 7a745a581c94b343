# Every version that a user reads is project()'s, VERSION: the program's
# --version, the installed manual (MANUAL, its path under the install
# prefix: the man page, or the Windows zip's tokstrip.txt), and each
# version that README spells; the manual gives the build's buffer size,
# BUFFER_KIB, and a text manual has CR LF line ends; and the usage names
# the manual that the install holds. PROGRAM runs under EMULATOR, if any;
# BUILD is the build tree, installed into a scratch prefix of its own.
function(run_program out)
  execute_process(COMMAND ${EMULATOR} "${PROGRAM}" ${ARGN} OUTPUT_VARIABLE said RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} failed: ${status}")
  endif()
  set(${out} "${said}" PARENT_SCOPE)
endfunction()

set(failures "")
run_program(said --version)
string(STRIP "${said}" said)
if(NOT said STREQUAL "tokstrip ${VERSION}")
  string(APPEND failures "--version says '${said}', not 'tokstrip ${VERSION}'\n")
endif()

set(prefix "${BUILD}/version-check")
file(REMOVE_RECURSE "${prefix}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}" --component tokstrip
                OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT EXISTS "${prefix}/${MANUAL}")
  message(FATAL_ERROR "the install holds no ${MANUAL}")
endif()
if(MANUAL MATCHES "\\.gz$")
  execute_process(COMMAND gzip -dc "${prefix}/${MANUAL}" OUTPUT_VARIABLE page RESULT_VARIABLE status)
else()
  file(READ "${prefix}/${MANUAL}" page)
endif()
# The page's head or foot, and what it says --version prints.
string(REGEX MATCHALL "tokstrip [0-9]+\\.[0-9]+\\.[0-9]+" versions "${page}")
list(LENGTH versions spelled)
list(REMOVE_ITEM versions "tokstrip ${VERSION}")
if(spelled LESS 2 OR versions)
  string(APPEND failures "${MANUAL} says ${spelled} versions, of which these are not ${VERSION}: ${versions}\n")
endif()

if(NOT page MATCHES "buffer[ \r\n]+of[ \r\n]+${BUFFER_KIB}(\\\\)? KiB")
  string(APPEND failures "${MANUAL} does not give the buffer's size, ${BUFFER_KIB} KiB\n")
endif()
if(MANUAL MATCHES "\\.txt$")
  # file(READ) drops carriage returns: the bytes are counted as hex.
  file(READ "${prefix}/${MANUAL}" bytes HEX)
  string(REGEX REPLACE "(..)" "\\1 " bytes "${bytes}")
  string(REGEX MATCHALL "0a " ends "${bytes}")
  string(REGEX MATCHALL "0d 0a " crlf "${bytes}")
  list(LENGTH ends ends)
  list(LENGTH crlf crlf)
  if(NOT ends EQUAL crlf)
    string(APPEND failures "${MANUAL} has ${ends} lines, of which only ${crlf} end in CR LF\n")
  endif()
endif()

if(README)
  file(READ "${README}" readme)
  string(REGEX MATCHALL "[0-9]+\\.[0-9]+\\.[0-9]+" versions "${readme}")
  list(REMOVE_ITEM versions "${VERSION}")
  if(versions)
    string(APPEND failures "the README spells versions other than ${VERSION}: ${versions}\n")
  endif()
endif()

# A man page is named as man names it, tokstrip(1); any other manual by
# its file name.
get_filename_component(named "${MANUAL}" NAME)
if(MANUAL MATCHES "man[0-9]/([^/]+)\\.([0-9])\\.gz$")
  set(named "${CMAKE_MATCH_1}(${CMAKE_MATCH_2})")
endif()
run_program(usage --help)
string(FIND "${usage}" " ${named} " at)
if(at EQUAL -1)
  string(APPEND failures "the usage does not name the manual that the install holds, ${named}:\n${usage}\n")
endif()

file(REMOVE_RECURSE "${prefix}")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()

# TOKSTRIP_BUFFER_KIB: the token buffer's size in KiB, which the program,
# the suite and the crash-state replay are built or run with. Its default
# is src/buffer.hpp's, read off the header, so that the size has one home.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../src/buffer.hpp" buffer_default
     REGEX "^#define TOKSTRIP_BUFFER_KIB [0-9]+$")
string(REGEX REPLACE ".* " "" buffer_default "${buffer_default}")
set(TOKSTRIP_BUFFER_KIB "${buffer_default}" CACHE STRING "The token buffer's size in KiB")
if(NOT TOKSTRIP_BUFFER_KIB MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "TOKSTRIP_BUFFER_KIB must be a whole number of KiB, not '${TOKSTRIP_BUFFER_KIB}'")
endif()

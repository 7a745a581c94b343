# Read by cpack before it writes each package. Every time stamp in the
# packages is SOURCE_DATE_EPOCH, which is taken from the last commit where
# the environment does not set it, and outside a git checkout from the
# changelog's date, so that two builds of one commit give the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "${CPACK_TOKSTRIP_CHANGELOG_EPOCH}")
  execute_process(COMMAND git -C "${CPACK_TOKSTRIP_SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  # The tree must be the checkout's own, not a directory inside another.
  if(rc EQUAL 0 AND top STREQUAL CPACK_TOKSTRIP_SOURCE_DIR)
    execute_process(COMMAND git -C "${top}" log -1 --format=%ct
                    OUTPUT_VARIABLE last OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND last MATCHES "^[0-9]+$")
      set(epoch "${last}")
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()

# Fails unless the program carries the hardening that the build asks for.
# ELF: PIE, full RELRO (GNU_RELRO and BIND_NOW), the stack protector, and
# with FORTIFY, fortified functions (an import __NAME_chk@, which the stack
# protector's __stack_chk_fail is not). PE: ASLR with high entropy, NX, and
# a time stamp of 0, read off the file's header, not off objdump's text,
# which shows it in the local time zone.
# Usage: cmake -DREADELF=... | -DOBJDUMP=... -DPROGRAM=... [-DFORTIFY=ON] -P check-hardening.cmake
if(READELF)
  execute_process(COMMAND "${READELF}" -W -l -d --dyn-syms "${PROGRAM}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  set(wanted "GNU_RELRO" "\\(FLAGS\\)[^\n]*BIND_NOW" "\\(FLAGS_1\\)[^\n]*PIE" "__stack_chk_fail")
  if(FORTIFY)
    list(APPEND wanted "__[a-z][a-z0-9_]*_chk@")
  endif()
else()
  execute_process(COMMAND "${OBJDUMP}" -p "${PROGRAM}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  set(wanted "HIGH_ENTROPY_VA" "DYNAMIC_BASE" "NX_COMPAT")
  # The COFF header's TimeDateStamp: 8 bytes past the PE signature, whose
  # offset is at 0x3c.
  file(READ "${PROGRAM}" at OFFSET 60 LIMIT 4 HEX)
  string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1" at "${at}")
  math(EXPR at "${at} + 8")
  file(READ "${PROGRAM}" stamp OFFSET ${at} LIMIT 4 HEX)
  if(NOT stamp STREQUAL "00000000")
    message(FATAL_ERROR "${PROGRAM} carries the time stamp 0x${stamp}")
  endif()
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read ${PROGRAM}")
endif()
set(lacking "")
foreach(pattern IN LISTS wanted)
  if(NOT dump MATCHES "${pattern}")
    list(APPEND lacking "${pattern}")
  endif()
endforeach()
if(lacking)
  message(FATAL_ERROR "${PROGRAM} lacks: ${lacking}")
endif()
message(STATUS "${PROGRAM} carries: ${wanted}")

# Fails unless the program carries the hardening that the build asks for.
# ELF: PIE, full RELRO (GNU_RELRO and BIND_NOW), the stack protector, and
# with FORTIFY, fortified functions. PE: ASLR with high entropy, NX, and no
# time stamp.
# Usage: cmake -DREADELF=... | -DOBJDUMP=... -DPROGRAM=... [-DFORTIFY=ON] -P check-hardening.cmake
if(READELF)
  execute_process(COMMAND "${READELF}" -W -l -d --dyn-syms "${PROGRAM}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  set(wanted "GNU_RELRO" "\\(FLAGS\\)[^\n]*BIND_NOW" "\\(FLAGS_1\\)[^\n]*PIE" "__stack_chk_fail")
  if(FORTIFY)
    list(APPEND wanted "__[a-z]+_chk")
  endif()
else()
  execute_process(COMMAND "${OBJDUMP}" -p "${PROGRAM}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  set(wanted "HIGH_ENTROPY_VA" "DYNAMIC_BASE" "NX_COMPAT" "Time/Date[ \t]+Thu Jan  1 00:00:00 1970")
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

# Runs the scan's test and the program on an emulated processor that lacks
# the wider instruction set of the build's extra variant: the variant must be
# skipped, the rest must pass, and the program must strip the examples right.
# Usage: cmake "-DEMULATOR=qemu-...;-cpu;NAME;-L;ROOT" -DSCAN_TEST=... "-DVARIANTS=..."
#        -DPROGRAM=... -DEXAMPLES=... -DWORK=... -P check-baseline.cmake
execute_process(COMMAND ${EMULATOR} "${SCAN_TEST}" ${VARIANTS} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
message(STATUS "${out}")
if(NOT rc EQUAL 0 OR NOT out MATCHES "skipped, this processor cannot run it")
  message(FATAL_ERROR "the scan's test did not pass, or ran every variant, on this processor")
endif()
file(REMOVE_RECURSE "${WORK}")
file(COPY "${EXAMPLES}/" DESTINATION "${WORK}")
execute_process(COMMAND ${EMULATOR} "${PROGRAM}" WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tokstrip exited with ${rc}")
endif()
set(i 1)
foreach(token 42 hello -7 "" 3.14159 last)
  file(READ "${WORK}/.${i}.in" got)
  if(NOT got STREQUAL token)
    message(FATAL_ERROR ".${i}.in holds '${got}', not '${token}'")
  endif()
  math(EXPR i "${i} + 1")
endforeach()
message(STATUS "the examples strip right")

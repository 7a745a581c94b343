# Fails unless the program needs exactly the given libraries: the DLLs that a
# Windows program imports from, or the NEEDED entries of an ELF program. The
# C library's own dynamic loader, which some targets name because it holds
# the stack protector's guard, counts as part of the C library.
# Usage: cmake -DOBJDUMP=... -DPROGRAM=... -DNEEDS="A;B" -P check-imports.cmake
execute_process(COMMAND "${OBJDUMP}" -p "${PROGRAM}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${PROGRAM}")
endif()
string(REGEX MATCHALL "(DLL Name:|NEEDED) +[^\r\n]+" lines "${dump}")
set(libraries "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^(DLL Name:|NEEDED) +" "" library "${line}")
  if(line MATCHES "^DLL Name:")
    string(TOUPPER "${library}" library)
  endif()
  if(NOT library MATCHES "^ld[-.]")
    list(APPEND libraries "${library}")
  endif()
endforeach()
list(SORT libraries)
list(SORT NEEDS)
message(STATUS "${PROGRAM} needs: ${libraries}")
if(NOT libraries STREQUAL NEEDS)
  message(FATAL_ERROR "expected ${NEEDS} alone")
endif()

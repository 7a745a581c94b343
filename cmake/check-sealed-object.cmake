# Fails if the object of a wider variant of the scan (AVX2; SSE2 on i386,
# NEON on armhf) defines a symbol that another object may define too: an
# inline or template function that was not inlined. The linker keeps one
# copy of such a symbol for every caller, and could give the wider one to
# code that runs on processors without that instruction set. ELF marks such
# a copy weak; PE/COFF gives it a COMDAT section of its own, named after the
# symbol (.text$_Z...), whose section symbol nm lists.
# Usage: cmake -DNM=... -DOBJECT=... -P check-sealed-object.cmake
execute_process(COMMAND "${NM}" -C "${OBJECT}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECT}")
endif()
string(REGEX MATCHALL "[^\r\n]* [uVvWw] [^\r\n]*" shared "${symbols}")
string(REGEX MATCHALL "[^\r\n]* \\.[a-z]+\\$_Z[^\r\n]*" comdat "${symbols}")
list(APPEND shared ${comdat})
if(shared)
  list(JOIN shared "\n" shared)
  message(FATAL_ERROR "symbols the object may share with others:\n${shared}")
endif()
message(STATUS "${OBJECT} shares no symbol")

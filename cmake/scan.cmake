# The whitespace scan, as the object library `scan`, also linked into its
# unit test; and `scan_variants`, the names of the variants that this build
# holds, which scan_test checks for.
add_library(scan OBJECT src/scan.cpp)
target_compile_options(scan PRIVATE -fno-exceptions)
target_include_directories(scan PUBLIC src PRIVATE "${PROJECT_BINARY_DIR}/scan")

include(CheckIncludeFileCXX)
check_include_file_cxx(experimental/simd have_simd)

# The byte loop, and where the library has vector types, the vector scan for
# the instruction set that the whole program is built for.
set(scan_variants bytes)
if(have_simd)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    list(APPEND scan_variants simd-sse2)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    list(APPEND scan_variants simd-neon)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(ppc64le|powerpc64le)$")
    list(APPEND scan_variants simd-vsx)
  else()
    list(APPEND scan_variants simd)
  endif()
endif()
set(scan_sealed "")
set(scan_headers "")
set(scan_declarations "")
set(scan_choices "")

# scan_variant(NAME FLAGS TEST [HEADER...])
# Compiles the vector scan once more, with FLAGS, as the variant simd-NAME,
# which the program takes at start-up where the processor passes TEST, a C++
# expression that may use the HEADERs. Optimised in every build type, so
# that the library's vector code is inlined into it and it shares no symbol
# with the rest of the program (the test NAME_object_is_sealed checks).
function(scan_variant name flags test)
  if(NOT have_simd)
    return()
  endif()
  set(source "${PROJECT_BINARY_DIR}/scan/scan_${name}.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT [[
// Made by CMake: the vector scan compiled for @name@ (@flags@).
#include "scan_simd.hpp"

namespace scan {
const char* find_@name@(const char* p, const char* end, bool space) { return find_simd(p, end, space); }
} // namespace scan
]] @ONLY)
  target_sources(scan PRIVATE "${source}")
  set_source_files_properties("${source}" PROPERTIES COMPILE_OPTIONS "${flags};-O3")
  foreach(header IN LISTS ARGN)
    string(APPEND scan_headers "#include <${header}>\n")
  endforeach()
  string(APPEND scan_declarations "const char* find_${name}(const char* p, const char* end, bool space);\n")
  string(APPEND scan_choices "    {\"simd-${name}\", find_${name}, bool(${test})}, \\\n")
  foreach(list scan_headers scan_declarations scan_choices)
    set(${list} "${${list}}" PARENT_SCOPE)
  endforeach()
  set(scan_variants ${scan_variants} simd-${name} PARENT_SCOPE)
  set(scan_sealed ${scan_sealed} ${name} PARENT_SCOPE)
endfunction()

# Wider instruction sets than the target's baseline, where GCC's vector types
# have a wider form. Asked before main, so a test cannot rely on the C++
# runtime, only on the compiler and the C library.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  if(TOKSTRIP_AVX2)
    scan_variant(avx2 -mavx2 "(__builtin_cpu_init(), __builtin_cpu_supports(\"avx2\"))")
  endif()
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
  scan_variant(sse2 -msse2 "(__builtin_cpu_init(), __builtin_cpu_supports(\"sse2\"))")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  scan_variant(neon -mfpu=neon "(getauxval(AT_HWCAP) & HWCAP_NEON) != 0" sys/auxv.h asm/hwcap.h)
endif()

file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/scan/scan_choices.hpp" CONTENT [[
// Made by CMake: the vector scans compiled for wider instruction sets than
// the program's, and how to tell whether this processor has each.
#pragma once
@scan_headers@
namespace scan {
@scan_declarations@} // namespace scan

#define TOKSTRIP_SCAN_CHOICES \
@scan_choices@
]] @ONLY)

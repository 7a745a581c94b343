# The whitespace scan, as the object library `scan`, also linked into its
# unit test; and `scan_variants`, the names of the wider variants that this
# build holds besides the byte loop, which scan_test checks for.
add_library(scan OBJECT src/scan.cpp)
target_compile_options(scan PRIVATE -fno-exceptions)
target_include_directories(scan PUBLIC src)

include(CheckIncludeFileCXX)
include(CheckCXXSourceCompiles)
check_include_file_cxx(experimental/simd have_simd)
set(scan_variants bytes)
set(scan_sealed "")

# scan_variant(NAME MACRO FLAGS)
# Compiles src/scan_NAME.cpp, the vector scan, with FLAGS, as the variant
# simd-NAME, which scan.cpp takes where the processor has it, asked the
# first time a range is long enough to need it.
# Skipped where the baseline already has that instruction set (MACRO is
# defined without FLAGS): the program's own vector scan is then that one.
# Optimised in every build type, so that the library's vector code is
# inlined into it and it shares no symbol with the rest of the program (the
# test NAME_object_is_sealed checks).
function(scan_variant name macro flags)
  if(NOT have_simd)
    return()
  endif()
  check_cxx_source_compiles("#ifndef ${macro}\n#error\n#endif\nint main() {}" baseline_has_${name})
  if(baseline_has_${name})
    return()
  endif()
  target_sources(scan PRIVATE src/scan_${name}.cpp)
  set_source_files_properties(src/scan_${name}.cpp PROPERTIES COMPILE_OPTIONS "${flags};-O3")
  string(TOUPPER "${name}" upper)
  target_compile_definitions(scan PRIVATE TOKSTRIP_SCAN_${upper})
  set(scan_variants ${scan_variants} simd-${name} PARENT_SCOPE)
  set(scan_sealed ${scan_sealed} ${name} PARENT_SCOPE)
endfunction()

# Wider instruction sets than the target's baseline, where GCC's vector types
# have a wider form. Which a processor has is asked before main, with the
# compiler and the C library alone (scan.cpp).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  scan_variant(avx2 __AVX2__ -mavx2)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
  scan_variant(sse2 __SSE2__ -msse2)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  scan_variant(neon __ARM_NEON -mfpu=neon)
endif()

# How long each variant takes per range length, which sets scan::wide_from;
# built and run by bench/run only.
add_executable(scan_threshold EXCLUDE_FROM_ALL bench/threshold.cpp)
target_link_libraries(scan_threshold PRIVATE scan)

# Hardening for every target of the build, the suite included, so that the
# tests test what ships: on Linux, what Debian's dpkg-buildflags gives with
# hardening=+all; on Windows, ASLR with high entropy and no executable data,
# and no time stamp in the program.
if(WIN32)
  add_link_options(LINKER:--dynamicbase LINKER:--high-entropy-va LINKER:--nxcompat
                   LINKER:--no-insert-timestamp)
  return()
endif()

include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# Each flag is added only where the builder's own flags (CXXFLAGS, LDFLAGS
# and their CMake forms) say nothing of it, so that a distribution's choice,
# such as _FORTIFY_SOURCE=3 or no stack protector, stands.
string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
set(builder_compile " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}} ")
set(builder_link " ${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${config}} ")

# harden(PATTERN FLAG...): compiles with FLAG... unless the builder's flags
# match PATTERN.
function(harden pattern)
  if(NOT builder_compile MATCHES "${pattern}")
    add_compile_options(${ARGN})
  endif()
endfunction()

harden(" -W(no-)?format[ =]" -Wformat)
harden("format-security" -Werror=format-security)
harden(" -f(no-)?stack-protector" -fstack-protector-strong)
harden(" -f(no-)?stack-clash-protection" -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64|i[3-6]86)$")
  harden(" -f(no-)?cf-protection" -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  harden(" -mbranch-protection" -mbranch-protection=standard)
endif()
# Some compilers define _FORTIFY_SOURCE themselves where they optimise
# (Ubuntu's GCC does): it is never defined twice.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -O2)
check_cxx_source_compiles("#ifdef _FORTIFY_SOURCE\n#error\n#endif\nint main() {}" compiler_leaves_fortify)
unset(CMAKE_REQUIRED_FLAGS)
if(compiler_leaves_fortify)
  harden("_FORTIFY_SOURCE" $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
if(NOT builder_link MATCHES "relro")
  add_link_options(LINKER:-z,relro)
endif()
if(NOT builder_link MATCHES "z[ ,](now|lazy)")
  add_link_options(LINKER:-z,now)
endif()

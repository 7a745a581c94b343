/* The size of the one buffer that every token passes through: the memory a
 * run needs, whatever the token's size, and the length up to which a token
 * is read whole before its output is opened; a longer one is streamed.
 * The program, the suite, the benchmark's C program and the crash-state
 * replay all take it from here. A build may set another with the CMake
 * option TOKSTRIP_BUFFER_KIB, whose default is read off the line below.
 * Plain C as well, for bench/same_calls.c. */
#ifndef TOKSTRIP_BUFFER_HPP
#define TOKSTRIP_BUFFER_HPP

/* 256 KiB sits in L2, and makes a copy's system calls cheap beside its bytes. */
#ifndef TOKSTRIP_BUFFER_KIB
#define TOKSTRIP_BUFFER_KIB 256
#endif

#ifdef __cplusplus
#include <cstddef>

namespace buffer {
inline constexpr std::size_t size = std::size_t{TOKSTRIP_BUFFER_KIB} * 1024;
} // namespace buffer
#endif

#endif

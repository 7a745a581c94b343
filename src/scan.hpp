// The whitespace scan: where a token starts and where it ends.
#pragma once

#include <cstddef>
#include <span>

namespace scan {

// The byte rule and the byte loop have internal linkage: every file gets a
// copy of its own, compiled for that file's instruction set. An inline
// function with external linkage would leave the linker free to give the
// byte variant the AVX2 file's copy, which a processor without AVX2 cannot
// run.
namespace {

// Whitespace is exactly tab, line feed, vertical tab, form feed, carriage
// return and space; every other byte value belongs to a token.
constexpr bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The first byte in [p, end) that is whitespace, or with `space` false, the
// first that is not; end if there is none. Bytes at and beyond end are never
// read.
using finder = const char* (*)(const char* p, const char* end, bool space);

// The scan a byte at a time: the whole scan where the library has no vector
// types, and the last few bytes of a buffer where it has.
inline const char* find_bytes(const char* p, const char* end, bool space)
{
    while (p != end && is_space(*p) != space)
        ++p;
    return p;
}

} // namespace

// A way of scanning that this build holds: the byte loop, and a vector scan
// per instruction set.
struct variant {
    const char* name;
    finder find;
    // Whether this processor can run it, for a variant whose instruction set
    // the build's baseline lacks; null where the baseline runs it.
    bool (*runs)();
};

// Every variant of the build, the byte loop first.
std::span<const variant> variants();

// The length from which the build's wider variant beats the scan of the
// instruction set that the whole program is built for (bench/threshold.cpp
// measures it). Shorter ranges take the latter, which needs no question, so a
// batch of small files never asks the processor anything.
constexpr std::ptrdiff_t wide_from = 128;

// The first byte in [p, end) that is whitespace, or with `space` false, the
// first that is not; end if there is none.
const char* find(const char* p, const char* end, bool space);

// The variant that find takes from wide_from bytes on: the widest that the
// processor runs, asked once, the first time it is needed.
const variant& wide();

// How many times the processor has been asked what it runs: at most once.
unsigned questions();

} // namespace scan

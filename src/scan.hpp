// The whitespace scan: where a token starts and where it ends.
#pragma once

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
    bool usable; // whether this processor can run it
};

// Every variant of the build, the byte loop first.
std::span<const variant> variants();

// The scan of the best usable variant, chosen once at start-up, and its name.
const char* find(const char* p, const char* end, bool space);
const char* chosen_name();

} // namespace scan

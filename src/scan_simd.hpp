// The vector scan, written once on the standard library's data-parallel
// types. Each file that includes it is compiled for one instruction set, and
// the vectors take that set's width: 16 bytes for SSE2 and NEON, 32 for AVX2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <experimental/simd>

#include "scan.hpp"

namespace scan {
namespace {

namespace stdx = std::experimental;
using bytes = stdx::native_simd<std::uint8_t>;
constexpr std::ptrdiff_t width = bytes::size();

inline bytes load(const char* p)
{
    return bytes(reinterpret_cast<const std::uint8_t*>(p), stdx::element_aligned);
}

inline bytes splat(char c) { return bytes(std::uint8_t(c)); }

// How far a byte is into the run tab to carriage return, and 0 for a space:
// at most 4 for whitespace, and more for every other byte, since the bytes
// under a tab wrap round to the top.
inline bytes gap(bytes v)
{
    bytes d = v - splat('\t');
    stdx::where(v == splat(' '), d) = splat(0);
    return d;
}

inline bytes::mask_type spaces(bytes v) { return gap(v) <= splat(4); }

template <bool space> const char* find_vectors(const char* p, const char* end)
{
    // Four vectors a round, tested together; the round with a hit is
    // searched a vector at a time below. Every whitespace byte is at most a
    // space, so inside a token a round mostly passes on its least byte.
    for (; end - p >= 4 * width; p += 4 * width) {
        const bytes a = load(p), b = load(p + width), c = load(p + 2 * width), d = load(p + 3 * width);
        if constexpr (space) {
            if (stdx::all_of(stdx::min(stdx::min(a, b), stdx::min(c, d)) > splat(' ')))
                continue;
            if (stdx::any_of(stdx::min(stdx::min(gap(a), gap(b)), stdx::min(gap(c), gap(d))) <= splat(4)))
                break;
        } else {
            if (!stdx::all_of(stdx::max(stdx::max(gap(a), gap(b)), stdx::max(gap(c), gap(d))) <= splat(4)))
                break;
        }
    }
    for (; end - p >= width; p += width) {
        const bytes::mask_type hits = space ? spaces(load(p)) : !spaces(load(p));
        if (stdx::any_of(hits))
            return p + stdx::find_first_set(hits);
    }
    // Fewer bytes are left than a vector holds.
    return find_bytes(p, end, space);
}

inline const char* find_simd(const char* p, const char* end, bool space)
{
    return space ? find_vectors<true>(p, end) : find_vectors<false>(p, end);
}

} // namespace
} // namespace scan

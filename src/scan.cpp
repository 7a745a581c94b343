#include "scan.hpp"

#if __has_include(<experimental/simd>)
#define TOKSTRIP_SCAN_SIMD 1
#include "scan_simd.hpp"
#else
#define TOKSTRIP_SCAN_SIMD 0
#endif
// The build's wider variants, each compiled from scan_simd.hpp in a file of
// its own, and TOKSTRIP_SCAN_CHOICES, their entries in the table below.
#include "scan_choices.hpp"

namespace scan {
namespace {

#if TOKSTRIP_SCAN_SIMD
// The vector scan for the instruction set that the whole program is built for.
const char* find_native(const char* p, const char* end, bool space) { return find_simd(p, end, space); }

#if defined(__AVX2__)
constexpr const char* native_name = "simd-avx2";
#elif defined(__SSE2__)
constexpr const char* native_name = "simd-sse2";
#elif defined(__ARM_NEON)
constexpr const char* native_name = "simd-neon";
#elif defined(__VSX__)
constexpr const char* native_name = "simd-vsx";
#else
constexpr const char* native_name = "simd";
#endif
#endif

// Whether the processor can run each variant is asked once, before main; a
// function-local static would need the C++ runtime's initialisation guard.
const variant all[] = {{"bytes", find_bytes, true},
#if TOKSTRIP_SCAN_SIMD
                       {native_name, find_native, true},
#endif
                       TOKSTRIP_SCAN_CHOICES};

finder best()
{
    finder chosen = find_bytes;
    for (const variant& v : all)
        if (v.usable)
            chosen = v.find;
    return chosen;
}

const finder chosen = best();

} // namespace

std::span<const variant> variants() { return all; }

const char* find(const char* p, const char* end, bool space) { return chosen(p, end, space); }

} // namespace scan

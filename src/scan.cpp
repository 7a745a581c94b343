#include "scan.hpp"

#if __has_include(<experimental/simd>)
#define TOKSTRIP_SCAN_SIMD 1
#include "scan_simd.hpp"
#else
#define TOKSTRIP_SCAN_SIMD 0
#endif
// scan_avx2.cpp holds the AVX2 scan where the build asks for it and the
// library has the vector types.
#define TOKSTRIP_SCAN_HAS_AVX2 (TOKSTRIP_SCAN_SIMD && TOKSTRIP_SCAN_AVX2)

namespace scan {

#if TOKSTRIP_SCAN_HAS_AVX2
const char* find_avx2(const char* p, const char* end, bool space);
#endif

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
#else
constexpr const char* native_name = "simd";
#endif
#endif

#if TOKSTRIP_SCAN_HAS_AVX2
// Asked once, before main; a function-local static would need the C++
// runtime's initialisation guard.
const bool has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

const variant all[] = {
    {"bytes", find_bytes, true},
#if TOKSTRIP_SCAN_SIMD
    {native_name, find_native, true},
#endif
#if TOKSTRIP_SCAN_HAS_AVX2
    {"simd-avx2", find_avx2, has_avx2},
#endif
};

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

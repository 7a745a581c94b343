#include "scan.hpp"

#if __has_include(<experimental/simd>)
#define TOKSTRIP_SCAN_SIMD 1
#include "scan_simd.hpp"
#else
#define TOKSTRIP_SCAN_SIMD 0
#endif
// The build's wider variants are src/scan_<isa>.cpp, each the vector scan
// compiled for one instruction set; cmake/scan.cmake says which the build
// holds, and with what flags, by defining TOKSTRIP_SCAN_<ISA>.
#if defined(TOKSTRIP_SCAN_NEON)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace scan {
#if defined(TOKSTRIP_SCAN_AVX2)
const char* find_avx2(const char* p, const char* end, bool space);
#endif
#if defined(TOKSTRIP_SCAN_SSE2)
const char* find_sse2(const char* p, const char* end, bool space);
#endif
#if defined(TOKSTRIP_SCAN_NEON)
const char* find_neon(const char* p, const char* end, bool space);
#endif
} // namespace scan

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
#if defined(TOKSTRIP_SCAN_AVX2)
                       {"simd-avx2", find_avx2, (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0)},
#endif
#if defined(TOKSTRIP_SCAN_SSE2)
                       {"simd-sse2", find_sse2, (__builtin_cpu_init(), __builtin_cpu_supports("sse2") != 0)},
#endif
#if defined(TOKSTRIP_SCAN_NEON)
                       {"simd-neon", find_neon, (getauxval(AT_HWCAP) & HWCAP_NEON) != 0},
#endif
};

// The widest usable variant: the table goes from narrow to wide.
const variant& best()
{
    const variant* chosen = &all[0];
    for (const variant& v : all)
        if (v.usable)
            chosen = &v;
    return *chosen;
}

const variant& chosen = best();
const finder chosen_find = chosen.find;

} // namespace

std::span<const variant> variants() { return all; }

const char* chosen_name() { return chosen.name; }

const char* find(const char* p, const char* end, bool space) { return chosen_find(p, end, space); }

} // namespace scan

#include "scan.hpp"

#include <atomic>

#if __has_include(<experimental/simd>)
#define TOKSTRIP_SCAN_SIMD 1
#include "scan_simd.hpp"
#else
#define TOKSTRIP_SCAN_SIMD 0
#endif
// The build's wider variants are src/scan_<isa>.cpp, each the vector scan
// compiled for one instruction set; cmake/scan.cmake says which the build
// holds, and with what flags, by defining TOKSTRIP_SCAN_<ISA>.
#if defined(TOKSTRIP_SCAN_AVX2) || defined(TOKSTRIP_SCAN_SSE2)
#if __has_include(<sys/platform/x86.h>)
// glibc's header is C: its inline functions return _Bool, which g++ takes
// as an extension and clang++ does not.
#if defined(__clang__)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#else
#include <cpuid.h>
#endif
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif
#endif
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

// What the processor runs, asked as cheaply as the platform allows: libgcc's
// __builtin_cpu_init runs CPUID for every leaf it knows, and on a virtual
// machine each CPUID traps to the hypervisor.
#if defined(TOKSTRIP_SCAN_AVX2)
bool runs_avx2()
{
#if __has_include(<sys/platform/x86.h>)
    // glibc asked at start-up, for itself, and keeps the answer.
    return CPU_FEATURE_ACTIVE(AVX2);
#else
#ifdef _WIN32
    // Older Windows does not know this feature and answers no: only a yes is
    // taken as it stands.
    if (IsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE))
        return true;
#endif
    // AVX2 needs AVX with its registers saved by the system (OSXSAVE, and
    // XCR0's SSE and AVX bits). A processor with XSAVE enumerates leaf 0xD,
    // so leaf 7 is there to be read.
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(1, a, b, c, d);
    if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0)
        return false;
    unsigned xcr0 = 0, high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
    if ((xcr0 & 6) != 6)
        return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_AVX2) != 0;
#endif
}
#endif

#if defined(TOKSTRIP_SCAN_SSE2)
bool runs_sse2()
{
#if __has_include(<sys/platform/x86.h>)
    return CPU_FEATURE_ACTIVE(SSE2);
#else
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (d & bit_SSE2) != 0;
#endif
}
#endif

#if defined(TOKSTRIP_SCAN_NEON)
bool runs_neon() { return (getauxval(AT_HWCAP) & HWCAP_NEON) != 0; }
#endif

// From narrow to wide.
constexpr variant all[] = {{"bytes", find_bytes, nullptr},
#if TOKSTRIP_SCAN_SIMD
                           {native_name, find_native, nullptr},
#endif
#if defined(TOKSTRIP_SCAN_AVX2)
                           {"simd-avx2", find_avx2, runs_avx2},
#endif
#if defined(TOKSTRIP_SCAN_SSE2)
                           {"simd-sse2", find_sse2, runs_sse2},
#endif
#if defined(TOKSTRIP_SCAN_NEON)
                           {"simd-neon", find_neon, runs_neon},
#endif
};

// The widest variant that the build's baseline runs: the native vector
// scan, or the byte loop where there is none.
constexpr const variant& baseline_variant()
{
    const variant* chosen = &all[0];
    for (const variant& v : all)
        if (!v.runs)
            chosen = &v;
    return *chosen;
}
constexpr finder baseline = baseline_variant().find;

// Constant-initialised: a function-local static would need the C++
// runtime's initialisation guard.
std::atomic<const variant*> taken{nullptr};
std::atomic<unsigned> asked{0};

const variant& widest()
{
    const variant* chosen = &all[0];
    for (const variant& v : all) {
        if (v.runs) {
            asked.fetch_add(1, std::memory_order_relaxed);
            if (!v.runs())
                continue;
        }
        chosen = &v;
    }
    return *chosen;
}

} // namespace

std::span<const variant> variants() { return all; }

const variant& wide()
{
    const variant* v = taken.load(std::memory_order_relaxed);
    if (!v) {
        v = &widest();
        taken.store(v, std::memory_order_relaxed);
    }
    return *v;
}

unsigned questions() { return asked.load(std::memory_order_relaxed); }

const char* find(const char* p, const char* end, bool space)
{
    return end - p < wide_from ? baseline(p, end, space) : wide().find(p, end, space);
}

} // namespace scan

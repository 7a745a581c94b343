// The vector scan compiled for AVX2, 32 bytes a vector; scan.cpp takes it
// where the processor has AVX2.
#if __has_include(<experimental/simd>)
#include "scan_simd.hpp"

namespace scan {
const char* find_avx2(const char* p, const char* end, bool space) { return find_simd(p, end, space); }
} // namespace scan
#endif

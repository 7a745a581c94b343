// The vector scan compiled once more, for SSE2 (-msse2), which the program
// takes where the processor has it, asked the first time a range is long
// enough to need it (see scan.cpp).
#include "scan_simd.hpp"

namespace scan {
const char* find_sse2(const char* p, const char* end, bool space) { return find_simd(p, end, space); }
} // namespace scan

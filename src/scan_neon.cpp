// The vector scan compiled once more, for NEON (-mfpu=neon), which the program
// takes where the processor has it, asked the first time a range is long
// enough to need it (see scan.cpp).
#include "scan_simd.hpp"

namespace scan {
const char* find_neon(const char* p, const char* end, bool space) { return find_simd(p, end, space); }
} // namespace scan

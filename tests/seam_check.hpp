// The checks of a seam's decisions, in plain C++ for every system the seam
// is built for: each failed check is named, and the tally is the test's
// exit status.
#pragma once

#include <cstdio>
#include <string>

namespace seam_check {

inline int passed = 0, failed = 0;

inline void expect(bool ok, const std::string& what)
{
    if (ok) {
        ++passed;
        return;
    }
    ++failed;
    std::printf("FAILED: %s\n", what.c_str());
}

inline int tally()
{
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

} // namespace seam_check

// The scan against the plain rule, for every variant that the build holds:
// every length up to 200, a first hit at every offset with every byte after
// it a hit too, each whitespace byte, and the token bytes that sit next to
// them. A byte just past the end is always a hit, which no variant may see.
// Plain C++, so that it builds for any target and runs under its emulator.
//
// Usage: scan_test [VARIANT...]; fails unless the build holds each VARIANT.

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "scan.hpp"

namespace {

constexpr unsigned char whitespace[] = {'\t', '\n', '\v', '\f', '\r', ' '};
constexpr unsigned char token_bytes[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x7F, 0x80, 0xFF, 'a'};
constexpr int longest = 200;

// The plain rule, spelled out apart from the code under test.
const char* expected(const char* p, const char* end, bool space)
{
    for (; p != end; ++p) {
        const bool white = std::memchr(whitespace, *p, sizeof whitespace) != nullptr;
        if (white == space)
            break;
    }
    return p;
}

int failures = 0;

void check(const scan::variant& v, const std::vector<char>& buf, std::size_t start, std::size_t len,
           bool space)
{
    const char* p = buf.data() + start;
    const char* want = expected(p, p + len, space);
    const char* got = v.find(p, p + len, space);
    if (got != want && ++failures <= 10)
        std::printf("%s: %s in %zu bytes from offset %zu: got %td, want %td\n", v.name,
                    space ? "whitespace" : "a token byte", len, start, got - p, want - p);
}

// Fills len bytes at start with `fill` up to k and with `hit` from k on, and
// past the end too, and checks the search. k == len gives a run with no hit.
void sweep(const scan::variant& v, unsigned char fill, unsigned char hit, bool space)
{
    // The start varies so that the runs sit at every alignment.
    std::vector<char> buf(longest + 64 + 64);
    for (std::size_t len = 0; len <= longest; ++len) {
        const std::size_t start = len % 64;
        for (std::size_t k = 0; k <= len; ++k) {
            std::memset(buf.data(), char(fill), start + k);
            std::memset(buf.data() + start + k, char(hit), buf.size() - start - k);
            check(v, buf, start, len, space);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    int ran = 0;
    for (const scan::variant& v : scan::variants()) {
        if (!v.usable) {
            std::printf("%s: skipped, this processor cannot run it\n", v.name);
            continue;
        }
        for (unsigned char w : whitespace) {
            for (unsigned char t : token_bytes) {
                sweep(v, t, w, true);  // a token, then whitespace
                sweep(v, w, t, false); // whitespace, then a token
            }
        }
        std::printf("%s: checked\n", v.name);
        ++ran;
    }
    for (int a = 1; a < argc; ++a) {
        bool held = false;
        for (const scan::variant& v : scan::variants())
            held = held || std::string_view(v.name) == argv[a];
        if (!held) {
            std::printf("%s: missing from this build\n", argv[a]);
            ++failures;
        }
    }
    std::printf("%d variants, %d failures\n", ran, failures);
    return ran > 0 && failures == 0 ? 0 : 1;
}

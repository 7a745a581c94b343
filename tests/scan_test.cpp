// The scan against the plain rule, for every variant that the build holds:
// every length up to 200, a hit at every offset, each whitespace byte, and
// the token bytes that sit next to them. A byte just past the end is always
// a hit, which no variant may see. Plain C++, so that it builds for any
// target and runs under its emulator.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "scan.hpp"

namespace {

constexpr unsigned char whitespace[] = {'\t', '\n', '\v', '\f', '\r', ' '};
constexpr unsigned char token_bytes[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x7F, 0x80, 0xFF, 'a'};
constexpr int longest = 200;

// The plain rule.
const char* expected(const char* p, const char* end, bool space)
{
    while (p != end && scan::is_space(static_cast<unsigned char>(*p)) != space)
        ++p;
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

// Fills len bytes at start with `fill`, with `hit` at k (none when k is
// len) and just past the end, and checks both searches that apply.
void sweep(const scan::variant& v, unsigned char fill, unsigned char hit, bool space)
{
    // The start varies so that the runs sit at every alignment.
    std::vector<char> buf(longest + 64 + 1);
    for (std::size_t len = 0; len <= longest; ++len) {
        const std::size_t start = len % 64;
        for (std::size_t k = 0; k <= len; ++k) {
            std::memset(buf.data(), char(fill), buf.size());
            buf[start + len] = char(hit);
            if (k < len)
                buf[start + k] = char(hit);
            check(v, buf, start, len, space);
        }
    }
}

} // namespace

int main()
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
    // A build without vectors holds the byte loop alone.
    if (ran < 1 || scan::variants().front().find == nullptr)
        ++failures;
    std::printf("%d variants, %d failures\n", ran, failures);
    return failures == 0 ? 0 : 1;
}

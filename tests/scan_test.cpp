// The scan against the plain rule, for every variant that the build holds
// and for scan::find itself: every length up to 200, a first hit at every
// offset with every byte after it a hit too, each whitespace byte, and the
// token bytes that sit next to them. A byte just past the end is always a
// hit, which no variant may see; and the same runs once more ending at a page
// that cannot be read, so that a variant that reads past the end crashes.
//
// Before any of that, the choice: a batch of small files must not ask the
// processor anything; the first range of wide_from bytes asks once, and the
// variant taken must be the widest that the processor reports, asked here by
// other means than the code under test's. Plain C++, so that it builds for
// any target and runs under its emulator.
//
// Usage: scan_test [VARIANT...]; fails unless the build holds each VARIANT.

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif
#if defined(__arm__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "scan.hpp"

namespace {

constexpr unsigned char whitespace[] = {'\t', '\n', '\v', '\f', '\r', ' '};
constexpr unsigned char token_bytes[] = {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x7F, 0x80, 0xFF, 'a'};
constexpr int longest = 200;
static_assert(longest > scan::wide_from, "the sweep of scan::find crosses to its wide variant");

// scan::find itself, swept like a variant.
constexpr scan::variant find_itself{"find", scan::find, nullptr};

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

// Whether the plain rule takes `fill` for no hit and `hit` for one, so that
// a run of `fill` up to k and `hit` from k on has its first hit at k.
bool first_hit_at_k(const scan::variant& v, unsigned char fill, unsigned char hit, bool space)
{
    const char f = char(fill), h = char(hit);
    if (expected(&f, &f + 1, space) == &f + 1 && expected(&h, &h + 1, space) == &h)
        return true;
    std::printf("%s: the sweep's bytes %#x and %#x do not part at the rule\n", v.name, fill, hit);
    ++failures;
    return false;
}

void check_at(const scan::variant& v, const char* p, std::size_t len, std::size_t k, bool space, const char* where)
{
    const char* want = p + k;
    const char* got = v.find(p, p + len, space);
    if (got != want && ++failures <= 10)
        std::printf("%s: %s in %zu bytes%s: got %td, want %td\n", v.name, space ? "whitespace" : "a token byte",
                    len, where, got - p, want - p);
}

// Runs of len bytes at start, `fill` up to k and `hit` from k on, and past
// the end too: k == len gives a run with no hit. Each k turns one more byte
// from `hit` to `fill`.
void sweep(const scan::variant& v, unsigned char fill, unsigned char hit, bool space)
{
    if (!first_hit_at_k(v, fill, hit, space))
        return;
    // The start varies so that the runs sit at every alignment.
    std::vector<char> buf(longest + 64 + 64);
    for (std::size_t len = 0; len <= longest; ++len) {
        const std::size_t start = len % 64;
        std::memset(buf.data(), char(fill), start);
        std::memset(buf.data() + start, char(hit), buf.size() - start);
        for (std::size_t k = 0; k <= len; ++k) {
            check_at(v, buf.data() + start, len, k, space, "");
            buf[start + k] = char(fill);
        }
    }
}

// Two pages, the second of which cannot be read or written: the guard.
char* guarded_page()
{
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const std::size_t page = info.dwPageSize;
    char* base = static_cast<char*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD was = 0;
    if (!base || !VirtualProtect(base + page, page, PAGE_NOACCESS, &was))
        return nullptr;
#else
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return nullptr;
    char* base = static_cast<char*>(map);
    if (mprotect(base + page, page, PROT_NONE) != 0)
        return nullptr;
#endif
    return base + page;
}

// Runs of every length that end right at the guard: `fill` up to k, `hit`
// from k on.
void sweep_to_guard(const scan::variant& v, char* guard, unsigned char fill, unsigned char hit, bool space)
{
    if (!first_hit_at_k(v, fill, hit, space))
        return;
    for (std::size_t len = 0; len <= longest; ++len) {
        char* p = guard - len;
        std::memset(p, char(hit), len);
        for (std::size_t k = 0;; p[k++] = char(fill)) {
            check_at(v, p, len, k, space, " ending at a guard page");
            if (k == len)
                break;
        }
    }
}

// Whether the processor reports the instruction set `isa`, asked through
// libgcc's table on x86 and the kernel's hardware capabilities on ARM.
bool processor_reports(std::string_view isa)
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_cpu_init();
    if (isa == "avx2")
        return __builtin_cpu_supports("avx2") != 0;
    if (isa == "sse2")
        return __builtin_cpu_supports("sse2") != 0;
#elif defined(__arm__) && defined(__linux__)
    if (isa == "neon")
        return (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
#endif
    std::printf("%.*s: this test cannot ask the processor about it\n", int(isa.size()), isa.data());
    ++failures;
    return false;
}

// The instruction set that a variant asks the processor for: its name after
// "simd-".
std::string_view isa(const scan::variant& v) { return std::string_view(v.name).substr(5); }

// A hundred small files, scanned as the program scans them: the leading
// whitespace, then the token. And then every range just short of wide_from.
void small_batch()
{
    std::vector<char> buf(scan::wide_from + 64);
    for (int i = 1; i <= 100; ++i) {
        const int len = std::snprintf(buf.data(), buf.size(), "  %d\r\n", i * 7919);
        const char* start = scan::find(buf.data(), buf.data() + len, false);
        check(find_itself, buf, std::size_t(start - buf.data()), std::size_t(buf.data() + len - start), true);
    }
    for (std::size_t len = 0; len < std::size_t(scan::wide_from); ++len) {
        std::memset(buf.data(), 'a', buf.size());
        check(find_itself, buf, 0, len, true);
        std::memset(buf.data(), ' ', buf.size());
        check(find_itself, buf, 0, len, false);
    }
}

} // namespace

int main(int argc, char** argv)
{
    char* guard = guarded_page();
    if (!guard) {
        std::printf("no guard page could be made\n");
        return 1;
    }
    const auto all = scan::variants();
    bool asks = false;
    const char* widest = "";
    for (const scan::variant& v : all) {
        asks = asks || v.runs != nullptr;
        if (!v.runs || processor_reports(isa(v)))
            widest = v.name;
    }

    small_batch();
    if (scan::questions() != 0) {
        std::printf("a batch of small files asked the processor %u times\n", scan::questions());
        ++failures;
    }
    const unsigned want = asks ? 1 : 0;
    std::vector<char> wide(std::size_t(scan::wide_from) * 4 + 64, 'a');
    check(find_itself, wide, 0, std::size_t(scan::wide_from), true);
    if (scan::questions() != want) {
        std::printf("a range of %td bytes asked the processor %u times, not %u\n", scan::wide_from,
                    scan::questions(), want);
        ++failures;
    }
    for (std::size_t len = std::size_t(scan::wide_from); len <= wide.size() - 64; len += 37) {
        wide[len - 1] = ' ';
        check(find_itself, wide, 0, len, true);
        wide[len - 1] = 'a';
        check(find_itself, wide, 0, len, true);
    }
    if (std::string_view(scan::wide().name) != widest) {
        std::printf("the program chose %s, not %s, the widest this processor runs\n", scan::wide().name, widest);
        ++failures;
    }
    if (scan::questions() != want) {
        std::printf("the processor was asked again\n");
        ++failures;
    }
    std::printf("chosen: %s, after %u questions\n", scan::wide().name, scan::questions());

    int ran = 0;
    std::vector<const scan::variant*> checked{&find_itself};
    for (const scan::variant& v : all)
        checked.push_back(&v);
    for (const scan::variant* v : checked) {
        if (v->runs && !processor_reports(isa(*v))) {
            std::printf("%s: skipped, this processor cannot run it\n", v->name);
            continue;
        }
        for (unsigned char w : whitespace) {
            for (unsigned char t : token_bytes) {
                sweep(*v, t, w, true);  // a token, then whitespace
                sweep(*v, w, t, false); // whitespace, then a token
            }
        }
        // A read past the end depends on where the end falls, not on the bytes.
        sweep_to_guard(*v, guard, 'a', ' ', true);
        sweep_to_guard(*v, guard, ' ', 'a', false);
        std::printf("%s: checked\n", v->name);
        ran += v != &find_itself;
    }
    for (int a = 1; a < argc; ++a) {
        bool held = false;
        for (const scan::variant& v : all)
            held = held || std::string_view(v.name) == argv[a];
        if (!held) {
            std::printf("%s: missing from this build\n", argv[a]);
            ++failures;
        }
    }
    std::printf("%d variants, %d failures\n", ran, failures);
    return ran > 0 && failures == 0 ? 0 : 1;
}

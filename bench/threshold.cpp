// How long each scan variant takes over a range of n bytes, to find the
// length from which a vector scan beats the byte loop (scan::wide_from).
// Two shapes per length: a range that is all token (the scan crosses all of
// it, as for a token longer than the range), and one whose first whitespace
// falls at a random offset. bench/run builds and runs it.
//
// Usage: threshold [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "scan.hpp"

namespace {

// Where the results go, so that the calls are not optimised away.
volatile std::uintptr_t sink;

// Nanoseconds per call of `find` over the ranges [buf + at, buf + at + n),
// the starts taken in turn so that the loop's branches cannot learn one
// range.
double time_calls(scan::finder find, const std::vector<char>& buf, const std::vector<std::size_t>& starts,
                  std::size_t n, long calls)
{
    std::uintptr_t sum = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) {
        const char* p = buf.data() + starts[std::size_t(i) % starts.size()];
        sum += std::uintptr_t(find(p, p + n, true) - p);
    }
    const auto t1 = std::chrono::steady_clock::now();
    sink = sum;
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(calls);
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const auto all = scan::variants();
    std::vector<const scan::variant*> usable;
    for (const scan::variant& v : all)
        if (!v.runs || v.runs())
            usable.push_back(&v);
    std::mt19937 random(26);
    std::printf("n");
    for (const char* shape : {"all token", "random hit"})
        for (const scan::variant* v : usable)
            std::printf(",%s %s", v->name, shape);
    std::printf("\n");
    for (std::size_t n : {4, 8, 12, 16, 24, 32, 40, 48, 56, 64, 80, 96, 128, 160, 192, 256, 384, 512, 1024}) {
        // 256 ranges of n bytes side by side; in the second shape each holds
        // a space at a random offset, or none.
        constexpr std::size_t ranges = 256;
        std::vector<char> token(ranges * n + 64, 'a'), mixed = token;
        std::vector<std::size_t> starts;
        for (std::size_t r = 0; r < ranges; ++r) {
            starts.push_back(r * n);
            const std::size_t at = std::uniform_int_distribution<std::size_t>(0, n)(random);
            if (at < n)
                mixed[r * n + at] = ' ';
        }
        const long calls = long(1e7 / double(n + 16));
        std::printf("%zu", n);
        // The variants take turns within each round, so that a slow spell
        // of the machine falls on all of them.
        for (const std::vector<char>* buf : {&token, &mixed}) {
            std::vector<std::vector<double>> t(usable.size());
            for (int k = 0; k < rounds; ++k)
                for (std::size_t v = 0; v < usable.size(); ++v)
                    t[v].push_back(time_calls(usable[v]->find, *buf, starts, n, calls));
            for (std::vector<double>& times : t) {
                std::sort(times.begin(), times.end());
                std::printf(",%.2f", times[times.size() / 2]);
            }
        }
        std::printf("\n");
    }
}

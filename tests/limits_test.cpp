// Limits: a token far larger than the buffer in fixed memory, a stack of
// 64 KiB, inputs over 2 GiB, and reading that stops at the buffer holding
// the token's end.
#include "harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace suite {
namespace {

// The program's own peak RSS in KiB, as GNU time reports it, or -1. The
// kernel starts the count of a program spawned from here at this process's
// peak, which would hide what the program adds; under time, a fresh process,
// it starts at time's.
long own_peak_kib(const Scratch& scratch)
{
    const fs::path report = scratch.root() / "peak";
    const Outcome r = run(scratch, {}, {}, {"/usr/bin/time", "-f", "%M", "-o", report.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string text = slurp(report);
    return text.empty() ? -1 : std::stol(text);
}

// A token far larger than any sensible buffer is streamed, not held: the
// run's peak is within a few MiB of the same program's in an empty
// directory.
TEST(Memory, LargeTokenIsNotHeld)
{
    if (!fs::exists("/usr/bin/time"))
        GTEST_SKIP() << "needs GNU time (/usr/bin/time) to read the program's own peak";
    constexpr long margin_kib = 4 << 10;
    Scratch empty;
    const long idle = own_peak_kib(empty);
    ASSERT_GT(idle, 0);

    Scratch scratch;
    constexpr std::size_t size = 384u << 20, piece = 1u << 20;
    const std::string token_piece = pattern(piece);
    {
        std::ofstream f(scratch.work() / "1.in", std::ios::binary);
        f << "\n";
        for (std::size_t done = 0; done < size; done += piece)
            f.write(token_piece.data(), piece);
        f << " after\n";
        ASSERT_TRUE(f.good());
    }
    const long peak = own_peak_kib(scratch);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, idle + margin_kib) << "in an empty directory: " << idle << " KiB";
    EXPECT_EQ(fs::file_size(scratch.work() / ".1.in"), size);
    std::ifstream f(scratch.work() / ".1.in", std::ios::binary);
    std::string got(piece, '\0');
    for (std::size_t done = 0; done < size; done += piece) {
        f.read(got.data(), piece);
        ASSERT_TRUE(got == token_piece) << "differs in the MiB at " << done;
    }
}

// The run needs no more than 64 KiB of stack on any path: a batch with a
// separate output and rewrites in place, short and long, by a symlink and a
// hard link, the new file's attributes copied among them.
TEST(Stack, SixtyFourKiBWillDo)
{
    if (windows)
        GTEST_SKIP() << "prlimit reaches no Windows program, whose stack its own image sets";
    if (!launcher().empty() || std::getenv("ASAN_OPTIONS"))
        GTEST_SKIP() << "the limit would hold the emulator or the sanitizer's runtime, not the program alone";
    const std::string long_token = pattern(over_one_buffer);
    Scratch scratch;
    const std::vector<Entry> fixture = {file("1.in", " one "),           file("2.in", "\ttwo\n"),
                                        symlink(".2.in", "2.in"),        file("3.in", long_token + "\n"),
                                        hardlink(".3.in", "3.in"),       file("4.in", long_token),
                                        symlink(".4.in", "4.in"),        file("5.in", "five")};
    build(scratch, fixture);
    const Outcome r = run(scratch, {}, {}, {"prlimit", "--stack=65536", "--"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slurp(scratch.work() / ".1.in"), "one");
    EXPECT_EQ(slurp(scratch.work() / "2.in"), "two");
    EXPECT_TRUE(slurp(scratch.work() / ".3.in") == long_token);
    EXPECT_TRUE(slurp(scratch.work() / "3.in") == long_token + "\n");
    EXPECT_TRUE(slurp(scratch.work() / "4.in") == long_token);
    EXPECT_EQ(slurp(scratch.work() / ".5.in"), "five");
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

// Inputs over 2 GiB, on 32-bit targets too: a token longer than the buffer,
// then a hole. One has an output of its own, the other is its own output.
TEST(Large, InputsOverTwoGiB)
{
    Scratch scratch;
    const std::string token = pattern(over_one_buffer);
    constexpr std::uintmax_t size = std::uintmax_t(2300) << 20;
    for (const char* name : {"1.in", "2.in"}) {
        spit(scratch.work() / name, token + "\n");
        fs::resize_file(scratch.work() / name, size);
    }
    fs::create_hard_link(scratch.work() / "2.in", scratch.work() / ".2.in");
    const Outcome r = run(scratch);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(slurp(scratch.work() / ".1.in") == token);
    EXPECT_TRUE(slurp(scratch.work() / ".2.in") == token);
    EXPECT_EQ(fs::file_size(scratch.work() / "2.in"), size);
}

// Reading stops at the buffer that holds the token's end: fed through a pipe,
// the program takes a little and closes it, instead of draining the writer.
TEST(Reading, StopsAtTheToken)
{
    Scratch scratch;
    const fs::path fifo = scratch.work() / "1.in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    signal(SIGPIPE, SIG_IGN);

    std::size_t fed = 0;
    std::atomic<bool> written{false};
    constexpr std::size_t total = 64u << 20;
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) {
            written = true;
            return;
        }
        std::string chunk = "x " + big(65534, 'y');
        while (fed < total) {
            ssize_t n = write(fd, chunk.data() + fed % chunk.size(), chunk.size() - fed % chunk.size());
            if (n <= 0)
                break;
            fed += std::size_t(n);
        }
        close(fd);
        written = true;
    });
    const Outcome r = run(scratch);
    // Should the program never have opened the FIFO, the writer still waits
    // for a reader: one comes and goes, and the writer's next write fails.
    release(fifo, O_RDONLY, written);
    writer.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slurp(scratch.work() / ".1.in"), "x");
    EXPECT_LT(fed, std::size_t(1) << 20);
}

} // namespace
} // namespace suite

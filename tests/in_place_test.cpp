// In place: an output that is its own input, by a hard link or a symlink,
// is replaced whole by a new file. Faults at each step, kills, swapped
// names, concurrent runs, what the new file carries, and path limits.
#include "harness.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <tuple>

namespace suite {
namespace {

// A token whose output is its own input, behind leading whitespace: a long
// one, which fills the buffer and more, or a short one.
const std::string long_token = pattern(600 * 1024);
const std::string long_old = big(4096, '\n') + long_token + " tail\n";
const std::string short_token = "short";
const std::string short_old = "  short\n tail\n";

struct InPlaceCase {
    std::string name;
    bool is_long;
    Inject fault;
    std::string reported = ""; // empty for a run that must succeed
    rlim_t file_limit = 0;
    // The new file could not be made, and the file itself was rewritten.
    bool rewritten_itself = false;
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

class InPlace : public testing::TestWithParam<std::tuple<Entry::Kind, InPlaceCase>> {};

// Whatever fails, each name holds its old bytes or the token, never anything
// else, and nothing is left behind. The token reaches the file that the
// output names: 1.in through a symlink, .1.in itself when hard-linked.
TEST_P(InPlace, NeverDamagesTheFile)
{
    SKIP_UNLESS_NATIVE();
    const auto& [link, c] = GetParam();
    const std::string& old = c.is_long ? long_old : short_old;
    const std::string& token = c.is_long ? long_token : short_token;
    Scratch scratch;
    const std::vector<Entry> fixture = {file("1.in", old), {link, ".1.in", "1.in"}, file("2.in", "two")};
    build(scratch, fixture);
    fs::permissions(scratch.work() / "1.in", fs::perms(0640));
    std::string injected;
    Outcome r;
    {
        FileLimit limit(c.file_limit);
        r = run(scratch, c.fault, injected);
    }
    if (!c.fault.call.empty()) {
        EXPECT_EQ(injected.substr(0, injected.find(' ')), c.fault.call) << "the fault never struck";
    }
    EXPECT_EQ(r.err, c.reported.empty() ? "" : report(c.reported, c.fault.error ? c.fault.error : EIO));
    EXPECT_EQ(r.status, c.reported.empty() ? 0 : 1);
    EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");

    const std::string written = link == Entry::Symlink ? "1.in" : ".1.in";
    EXPECT_TRUE(slurp(scratch.work() / written) == (c.reported.empty() ? token : old)) << written;
    if (link == Entry::Hardlink) {
        EXPECT_TRUE(slurp(scratch.work() / "1.in") == (c.rewritten_itself ? token : old)) << "1.in";
    }
    EXPECT_EQ(fs::is_symlink(scratch.work() / ".1.in"), link == Entry::Symlink);
    EXPECT_EQ(fs::status(scratch.work() / written).permissions(), fs::perms(0640));
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

std::vector<InPlaceCase> in_place_cases()
{
    // Reads of the long 1.in: two fill the buffer, after the whitespace;
    // then a full one, and the last, which finds the token's end. Writes to
    // the new file: one for the short token, three for the long one.
    std::vector<InPlaceCase> cases = {
        {"first_read_fails", true, {"read", "1.in", 1}, "1.in"},
        {"middle_read_fails", true, {"read", "1.in", 3}, "1.in"},
        {"last_read_fails", true, {"read", "1.in", 4}, "1.in"},
        {"new_file_over_the_file_size_limit", true, {"", "", 0, EFBIG}, ".1.in", 400 * 1024},
        {"long_directory_refuses_new_file", true, {"open", ".", 1, EACCES}, ".1.in"},
        // Where the directory takes no new file, a short token can only
        // be written into the file itself.
        {"short_directory_refuses_new_file", false, {"open", ".", 1, EACCES}, "", 0, true},
        {"short_read_only_directory", false, {"open", ".", 1, EROFS}, "", 0, true},
        {"short_new_file_cannot_be_made", false, {"open", ".", 1, EMFILE}, ".1.in"},
        {"short_write_fails", false, {"write", ".", 1, EIO}, ".1.in"},
        {"short_disk_full", false, {"write", ".", 1, ENOSPC}, ".1.in"},
        {"short_write_moves_nothing", false, {"write", ".", 1, 0}, ".1.in"},
    };
    for (bool is_long : {false, true}) {
        const std::string size = is_long ? "long_" : "short_";
        const std::vector<InPlaceCase> each = {
            {"succeeds", is_long, {}},
            {"without_unnamed_files_succeeds", is_long, {"open", ".", 1, EOPNOTSUPP}},
            {"new_file_cannot_be_written", is_long, {"write", ".", is_long ? 2 : 1, ENOSPC}, ".1.in"},
            {"owner_cannot_be_set", is_long, {"fchown", ".", 1}, ".1.in"},
            {"attributes_cannot_be_read", is_long, {"xattr", "", 1}, ".1.in"},
            {"bits_cannot_be_set", is_long, {"fchmod", ".", 1}, ".1.in"},
            {"new_file_cannot_be_flushed", is_long, {"fsync", ".", 1}, ".1.in"},
            {"new_file_cannot_be_linked", is_long, {"linkat", "", 1}, ".1.in"},
            {"output_cannot_be_checked", is_long, {"stat", "", 1}, ".1.in"},
            {"rename_fails", is_long, {"rename", "", 1}, ".1.in"},
        };
        for (InPlaceCase c : each) {
            c.name = size + c.name;
            cases.push_back(c);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, InPlace,
                         testing::Combine(testing::Values(Entry::Hardlink, Entry::Symlink),
                                          testing::ValuesIn(in_place_cases())),
                         [](const auto& info) {
                             return (std::get<0>(info.param) == Entry::Hardlink ? "hardlink_"s
                                                                                : "symlink_"s) +
                                    std::get<1>(info.param).name;
                         });

// Polls until seen() holds or process pid has ended, and says which. The
// process is not reaped: finish() does that.
template <class Seen>
bool wait_until(pid_t pid, Seen seen)
{
    for (;;) {
        if (seen())
            return true;
        siginfo_t info{};
        if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid)
            return seen();
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// Whether process pid holds the new file of a replacement in dir open. An
// unnamed file shows in /proc as "dir/#inode (deleted)", a named one as
// "dir/.tokstrip-...". Other descriptors come and go as the process (or an
// emulator under it) starts: one that vanishes between the listing and the
// look is skipped.
bool holds_new_file(pid_t pid, const fs::path& dir)
{
    const std::string unnamed = fs::canonical(dir).string() + "/#", named = fs::canonical(dir).string() + "/.tokstrip-";
    std::error_code gone;
    fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", gone);
    for (; !gone && it != fs::directory_iterator(); it.increment(gone)) {
        std::error_code vanished;
        const std::string target = fs::read_symlink(it->path(), vanished).string();
        if (target.rfind(named, 0) == 0 || (target.rfind(unnamed, 0) == 0 && target.find(" (deleted)") != std::string::npos))
            return true;
    }
    return false;
}

// A stop signal that comes while the new file has a name waits for the
// rename: the run then ends on it, with the token in place and nothing
// beside it. SIGKILL cannot wait, and leaves the one new file, holding the
// whole token. The rename is held back so that the signal comes there.
TEST(InPlace, StopSignalWaitsForTheRename)
{
    SKIP_UNLESS_NATIVE();
    for (bool is_long : {false, true}) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
            SCOPED_TRACE((is_long ? "long, "s : "short, "s) + strsignal(sig));
            const std::string& old = is_long ? long_old : short_old;
            const std::string& token = is_long ? long_token : short_token;
            Scratch scratch;
            const std::vector<Entry> fixture = {file("1.in", old), symlink(".1.in", "1.in")};
            build(scratch, fixture);
            Inject held{"rename", "", 1, 0};
            held.pause_ms = 300;
            const pid_t pid = start(scratch, held);
            const bool named = wait_until(pid, [&] { return !strays(scratch.work(), fixture).empty(); });
            kill(pid, sig);
            const Outcome r = finish(scratch, pid);
            EXPECT_TRUE(named) << "the new file never had a name";
            EXPECT_EQ(r.status, 128 + sig);
            const std::set<std::string> left = strays(scratch.work(), fixture);
            if (sig == SIGKILL) {
                EXPECT_TRUE(slurp(scratch.work() / "1.in") == old);
                ASSERT_EQ(left.size(), 1u);
                EXPECT_EQ(left.begin()->rfind(".tokstrip-", 0), 0u) << *left.begin();
                EXPECT_TRUE(slurp(scratch.work() / *left.begin()) == token);
            } else {
                EXPECT_TRUE(slurp(scratch.work() / "1.in") == token);
                EXPECT_EQ(left, std::set<std::string>{});
            }
        }
    }
}

// Killed at any moment of a long rewrite in place, the run leaves each name
// with its old bytes or the token, and no stray file. The kills are timed
// from the moment the new file is open, so at least one must land while it
// is being written.
TEST(InPlace, KillLeavesOldBytesOrTheToken)
{
    if (windows)
        GTEST_SKIP() << "a killed Wine process leaves its server to clean up";
    const std::string old = big(4096, '\n') + pattern(64u << 20) + "\n";
    const std::string token = old.substr(4096, old.size() - 4097);
    int landed = 0;
    for (Entry::Kind link : {Entry::Hardlink, Entry::Symlink}) {
        for (int delay_ms : {0, 1, 5, 20, 60}) {
            SCOPED_TRACE((link == Entry::Hardlink ? "hard link, "s : "symlink, "s) +
                         std::to_string(delay_ms) + " ms");
            Scratch scratch;
            const std::vector<Entry> fixture = {file("1.in", old), {link, ".1.in", "1.in"}};
            build(scratch, fixture);
            const pid_t pid = start(scratch);
            const bool writing = wait_until(pid, [&] { return holds_new_file(pid, scratch.work()); });
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            kill(pid, SIGKILL);
            const Outcome r = finish(scratch, pid);
            landed += writing && r.status == 128 + SIGKILL;

            const std::string written = link == Entry::Symlink ? "1.in" : ".1.in";
            const std::string got = slurp(scratch.work() / written);
            EXPECT_TRUE(got == old || got == token) << written << " holds " << got.size() << " bytes";
            if (link == Entry::Hardlink) {
                EXPECT_TRUE(slurp(scratch.work() / "1.in") == old);
            }
            EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
        }
    }
    EXPECT_GT(landed, 0) << "no kill landed while the new file was being written";
    std::cout << "[ kills    ] " << landed << " of 10 landed mid-rewrite\n";
}

// Killed at a moment spread over a batch of short tokens in place, the run
// leaves each name with its old bytes or its token. SIGTERM leaves nothing
// behind; SIGKILL at most one new file, which holds a whole token. Each kill
// follows the moment a chosen name holds its token, not a guess at the
// time: under load or an emulator a run's pace varies too much for one.
TEST(InPlace, KillsMidBatchLeaveOldBytesOrTheToken)
{
    if (windows)
        GTEST_SKIP() << "a killed Wine process leaves its server to clean up";
    const auto old = [](int i) { return "  " + std::to_string(i) + "-" + pattern(40) + " \n tail\n"; };
    const auto token = [](int i) { return std::to_string(i) + "-" + pattern(40); };
    // The name written in place for index i.
    const auto written = [](Entry::Kind link, int i) {
        return link == Entry::Symlink ? std::to_string(i) + ".in" : output_name(i);
    };
    constexpr int rounds = 12;
    int landed = 0, kills = 0;
    for (Entry::Kind link : {Entry::Hardlink, Entry::Symlink}) {
        std::vector<Entry> fixture;
        for (int i = 1; i <= 100; ++i) {
            fixture.push_back(file(std::to_string(i) + ".in", old(i)));
            fixture.push_back({link, output_name(i), std::to_string(i) + ".in"});
        }
        for (int sig : {SIGTERM, SIGKILL}) {
            for (int round = 0; round < rounds; ++round) {
                const int chosen = 1 + round * 7;
                SCOPED_TRACE((link == Entry::Hardlink ? "hard links, "s : "symlinks, "s) + strsignal(sig) +
                             ", after index " + std::to_string(chosen));
                Scratch scratch;
                build(scratch, fixture);
                const fs::path watched = scratch.work() / written(link, chosen);
                const pid_t pid = start(scratch);
                wait_until(pid, [&] { return slurp(watched) == token(chosen); });
                std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 4)));
                kill(pid, sig);
                const Outcome r = finish(scratch, pid);
                ++kills;

                int done = 0;
                for (int i = 1; i <= 100; ++i) {
                    const std::string got = slurp(scratch.work() / written(link, i));
                    EXPECT_TRUE(got == old(i) || got == token(i)) << written(link, i) << " holds [" << got << "]";
                    done += got == token(i);
                    if (link == Entry::Hardlink) {
                        EXPECT_EQ(slurp(scratch.work() / (std::to_string(i) + ".in")), old(i));
                    }
                }
                landed += r.status == 128 + sig && done > 0 && done < 100;
                const std::set<std::string> left = strays(scratch.work(), fixture);
                if (sig == SIGTERM) {
                    EXPECT_EQ(left, std::set<std::string>{});
                } else {
                    EXPECT_LE(left.size(), 1u);
                    for (const auto& name : left) {
                        const std::string bytes = slurp(scratch.work() / name);
                        EXPECT_TRUE(name.rfind(".tokstrip-", 0) == 0) << name;
                        EXPECT_TRUE(bytes.size() > 2 && token(std::stoi(bytes)) == bytes) << name << ": " << bytes;
                    }
                }
            }
        }
    }
    EXPECT_GE(landed, kills / 2) << "too few kills landed mid-batch";
    std::cout << "[ kills    ] " << landed << " of " << kills << " landed mid-batch\n";
}

} // namespace
} // namespace suite

// Stops and kills in place: a stop signal while the new file has a name, a
// stop during the copy to a named new file, and kills at any moment of a
// long rewrite or of a batch. Each name keeps its old bytes or gets the
// token, and nothing is left beside it but what a SIGKILL cannot clear.
#include "in_place.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace suite {
namespace {

using namespace in_place;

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

// Every signal whose default action ends the process, but for those that
// the run leaves alone: its own faults, which no wait must hide, SIGKILL,
// which cannot wait, and SIGPIPE and SIGXFSZ, which it ignores. Those that
// stop the process or are ignored by default end nothing. Counted
// from 1, so that none is left out by a list made by hand: SIGSTKFLT,
// SIGPWR, and 32 and 33, which glibc keeps for its threads, are among them.
std::vector<int> stop_signals()
{
    const std::set<int> spared = {SIGSEGV, SIGBUS,  SIGFPE,   SIGILL,  SIGABRT, SIGTRAP,
                                  SIGSYS,  SIGSTOP, SIGTSTP,  SIGTTIN, SIGTTOU, SIGCHLD,
                                  SIGCONT, SIGURG,  SIGWINCH, SIGKILL, SIGPIPE, SIGXFSZ};
    std::vector<int> stops;
    for (int sig = 1; sig <= SIGRTMAX; ++sig)
        if (!spared.count(sig))
            stops.push_back(sig);
    return stops;
}

// A stop signal that comes while the new file has a name waits for the
// rename: the run then ends on it, with the token in place and nothing
// beside it. Every signal that would end the process waits, not only the
// usual four. SIGKILL cannot wait, and leaves the one new file, holding the
// whole token. The rename is held back so that the signal comes there, and
// the program starts with every signal's default action, as from a shell.
TEST(InPlace, StopSignalWaitsForTheRename)
{
    SKIP_UNLESS_FAULTS_REACH();
    if (windows)
        GTEST_SKIP() << "POSIX signals; Windows.CtrlCWaitsForTheRename holds Ctrl-C";
    struct Case {
        bool is_long;
        int sig;
    };
    std::vector<Case> cases;
    for (bool is_long : {false, true})
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL})
            cases.push_back({is_long, sig});
    for (int sig : stop_signals())
        if (sig != SIGINT && sig != SIGTERM && sig != SIGHUP)
            cases.push_back({false, sig});
    for (const auto& [is_long, sig] : cases) {
        SCOPED_TRACE((is_long ? "long, "s : "short, "s) + strsignal(sig) + " (" + std::to_string(sig) + ")");
        const std::string& old = is_long ? long_old : short_old;
        const std::string& token = is_long ? long_token : short_token;
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", old), symlink(".1.in", "1.in")};
        build(scratch, fixture);
        Inject held{"rename", "", 1, 0};
        held.pause_ms = 300;
        const pid_t pid = start(scratch, held, {TOKSTRIP_SIGNALS});
        const bool named = wait_until(pid, [&] { return !strays(scratch.work(), fixture).empty(); });
        send_signal(pid, sig);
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

// A signal that was blocked, and pending, when the run started cannot end
// it, since the run's own mask blocks it all along: it is no stop, and the
// copy to a named new file does not give way to it. Without /proc every
// new file is named from the start, and the copy looks for stops at each
// buffer. The signal stays pending, blocked, after the run.
TEST(InPlace, SignalPendingFromTheStartIsNoStop)
{
    if (windows)
        GTEST_SKIP() << "POSIX signal masks";
    // An emulator needs /proc itself, and so does a sanitizer's runtime.
    if (geteuid() != 0 || !launcher().empty() || std::getenv("ASAN_OPTIONS") ||
        std::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "no /proc: needs root, unshare -m and a native, unsanitized program";
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGRTMIN}) {
        SCOPED_TRACE(strsignal(sig));
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", short_old), symlink(".1.in", "1.in"),
                                            file("2.in", long_old),  symlink(".2.in", "2.in"),
                                            file("3.in", long_old),  hardlink(".3.in", "3.in")};
        build(scratch, fixture);
        const Outcome r = run(scratch, {}, {},
                              {"unshare", "-m", "sh", "-c", "umount -l /proc && exec \"$0\" \"$@\"",
                               TOKSTRIP_SIGNALS, "-p", std::to_string(sig)});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(slurp(scratch.work() / "1.in"), short_token);
        EXPECT_TRUE(slurp(scratch.work() / "2.in") == long_token);
        EXPECT_TRUE(slurp(scratch.work() / ".3.in") == long_token);
        EXPECT_TRUE(slurp(scratch.work() / "3.in") == long_old);
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
}

// Where the new file is named from the start, a stop does not wait out the
// copy: it ends the copy at the next buffer, the new file goes, and the run
// ends on the stop with the file as it was. A stop that the run was started
// ignoring, as a shell's background job ignores SIGINT, ends nothing; nor
// does signal 32, which the suite's posix_spawn leaves ignored, and which
// glibc's own sigaction will not show. The third read, early in the copy,
// is held back so that the signal comes then.
TEST(InPlace, StopEndsACopyToANamedNewFile)
{
    SKIP_UNLESS_FAULTS_REACH();
    struct Case {
        int sig;
        bool ignored;
    };
    // Under Wine SIGINT is Ctrl-C; Windows has no other stop to send.
    const std::vector<Case> cases = windows ? std::vector<Case>{{SIGINT, false}, {SIGINT, true}}
                                            : std::vector<Case>{{SIGINT, false}, {SIGTERM, false}, {SIGUSR1, false}, {SIGINT, true}, {32, true}};
    for (const auto& [sig, ignored] : cases) {
        SCOPED_TRACE(strsignal(sig) + (ignored ? ", ignored"s : ""s));
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", long_old), symlink(".1.in", "1.in")};
        build(scratch, fixture);
        // The fourth read, the copy's last, is only logged: it must not
        // come after a stop. The Windows program names its new file at
        // once; on Linux the first open of "." is for an unnamed one, which
        // this file system is told it cannot make.
        Inject held{.call = "open,read", .file = ".,1.in", .nths = "1,3:4"};
        held.errors = std::to_string(EOPNOTSUPP) + ",0";
        if (windows)
            held = {.call = "read", .file = "1.in", .error = 0, .nths = "3,4", .ctrl_c_ignored = ignored};
        held.pause_ms = 300;
        const std::string opened = windows ? "" : "open .\n";
        const pid_t pid =
            start(scratch, held,
                  ignored && sig == SIGINT && !windows ? std::vector<std::string>{"sh", "-c", "trap '' INT && exec \"$0\" \"$@\""}
                                      : std::vector<std::string>{});
        const bool named = wait_until(pid, [&] { return !strays(scratch.work(), fixture).empty(); });
        const bool copying = wait_until(pid, [&] { return slurp(scratch.root() / "fault.log") == opened + "read 1.in\n"; });
        send_signal(program_pid(scratch, pid), sig);
        const Outcome r = finish(scratch, pid);
        EXPECT_TRUE(copying) << "the copy's third read never came";
        const std::string injected = slurp(scratch.root() / "fault.log");
        EXPECT_TRUE(named) << "the new file never had a name";
        // Ctrl-C ends a Windows program by the default handler, which
        // under Wine exits with 0, not Windows's STATUS_CONTROL_C_EXIT: the
        // files and the log tell there.
        if (!windows || ignored) {
            EXPECT_EQ(r.status, ignored ? 0 : 128 + sig) << r.err;
        }
        // The stop says all itself: no line is printed for the index.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(injected, opened + (ignored ? "read 1.in\nread 1.in\n" : "read 1.in\n"));
        EXPECT_TRUE(slurp(scratch.work() / "1.in") == (ignored ? long_token : long_old));
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
}

// Whether `name`, holding `bytes`, is what the man page says a kill may
// leave beside a file rewritten in place: the new file, .tokstrip-PID,
// holding the whole token, killed after it was named and before it took the
// original's name; on Linux, which exchanges the two, the whole original,
// killed before its removal, once the name holds the token; and for the
// Windows program under Wine, which can mark its new file for deletion only
// just after its birth, nothing at all, killed in that instant.
bool left_by_a_kill(const std::string& name, const std::string& bytes, const std::string& token,
                    const std::string& old, bool name_holds_token)
{
    return name.rfind(".tokstrip-", 0) == 0 &&
           (bytes == token || (!windows && bytes == old && name_holds_token) || (windows && bytes.empty()));
}

// Killed at any moment of a long rewrite in place, the run leaves each name
// with its old bytes or the token, and beside it at most the one file that
// a kill may leave. The kills are timed from the moment the new file is
// open, so at least one must land while it is being written.
TEST(InPlace, KillLeavesOldBytesOrTheToken)
{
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
            send_signal(pid, SIGKILL);
            const Outcome r = finish(scratch, pid);
            landed += writing && r.status == 128 + SIGKILL;

            const std::string written = link == Entry::Symlink ? "1.in" : ".1.in";
            const std::string got = slurp(scratch.work() / written);
            EXPECT_TRUE(got == old || got == token) << written << " holds " << got.size() << " bytes";
            if (link == Entry::Hardlink) {
                EXPECT_TRUE(slurp(scratch.work() / "1.in") == old);
            }
            const std::set<std::string> left = strays(scratch.work(), fixture);
            EXPECT_LE(left.size(), 1u);
            for (const auto& name : left) {
                const std::string bytes = slurp(scratch.work() / name);
                EXPECT_TRUE(left_by_a_kill(name, bytes, token, old, got == token))
                    << name << " holds " << bytes.size() << " bytes";
            }
        }
    }
    EXPECT_GT(landed, 0) << "no kill landed while the new file was being written";
    std::cout << "[ kills    ] " << landed << " of 10 landed mid-rewrite\n";
}

// Killed at a moment spread over a batch of short tokens in place, the run
// leaves each name with its old bytes or its token. SIGTERM leaves nothing
// behind; SIGKILL at most the one file that a kill may leave. The Windows
// program has no POSIX stops: under Wine SIGTERM kills it as SIGKILL does.
// Each kill follows
// the moment a chosen name holds its token, not a guess at the time: under
// load or an emulator a run's pace varies too much for one.
TEST(InPlace, KillsMidBatchLeaveOldBytesOrTheToken)
{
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
                send_signal(pid, sig);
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
                if (sig == SIGTERM && !windows) {
                    EXPECT_EQ(left, std::set<std::string>{});
                } else {
                    EXPECT_LE(left.size(), 1u);
                    for (const auto& name : left) {
                        const std::string bytes = slurp(scratch.work() / name);
                        const int i = bytes.size() > 2 ? std::stoi(bytes) : 0;
                        EXPECT_TRUE(left_by_a_kill(name, bytes, token(i), old(i),
                                                   slurp(scratch.work() / written(link, i)) == token(i)))
                            << name << ": " << bytes;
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

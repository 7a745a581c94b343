// In place: an output that is its own input, by a hard link or a symlink,
// is replaced whole by a new file. Faults at each step, kills, swapped
// names, concurrent runs, what the new file carries, and path limits.
#include "harness.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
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
    SKIP_UNLESS_FAULTS_REACH();
    const auto& [link, c] = GetParam();
    if (windows && c.fault.call == "open" && c.fault.file == "." && c.fault.error == EOPNOTSUPP)
        GTEST_SKIP() << "the Windows program makes every new file with a name: there are no unnamed files to do without";
    // The Windows program closes its new file only once the file has its
    // place, flushed, where a failed close can lose nothing.
    const std::string reported = windows && c.fault.call == "close" && c.fault.file == "." ? "" : c.reported;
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
        EXPECT_EQ(injected.substr(0, injected.find(' ')), c.fault.call.substr(0, c.fault.call.find(',')))
            << "the fault never struck";
    }
    EXPECT_EQ(r.err, reported.empty() ? "" : report(reported, c.fault.error ? c.fault.error : EIO));
    EXPECT_EQ(r.status, reported.empty() ? 0 : 1);
    EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");

    const std::string written = link == Entry::Symlink ? "1.in" : ".1.in";
    EXPECT_TRUE(slurp(scratch.work() / written) == (reported.empty() ? token : old)) << written;
    if (link == Entry::Hardlink) {
        EXPECT_TRUE(slurp(scratch.work() / "1.in") == (c.rewritten_itself ? token : old)) << "1.in";
    }
    EXPECT_EQ(fs::is_symlink(scratch.work() / ".1.in"), link == Entry::Symlink);
    // Wine shows a DACL as permission bits of its own.
    if (!windows) {
        EXPECT_EQ(fs::status(scratch.work() / written).permissions(), fs::perms(0640));
    }
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

std::vector<InPlaceCase> in_place_cases()
{
    // Reads of the long 1.in: two fill the buffer, after the whitespace;
    // then a full one, and the last, which finds the token's end. Writes to
    // the new file: one for the short token, three for the long one. Refused
    // a new file, the Windows program asks once more, without the right to
    // give it the original's owner.
    const std::string refused = windows ? "1,2" : "1";
    std::vector<InPlaceCase> cases = {
        {"first_read_fails", true, {"read", "1.in", 1}, "1.in"},
        {"middle_read_fails", true, {"read", "1.in", 3}, "1.in"},
        {"last_read_fails", true, {"read", "1.in", 4}, "1.in"},
        {"new_file_over_the_file_size_limit", true, {"", "", 0, outgrown}, ".1.in", 400 * 1024},
        {"long_directory_refuses_new_file", true, {.call = "open", .file = ".", .error = EACCES, .nths = refused}, ".1.in"},
        // Where the directory takes no new file, a short token can only
        // be written into the file itself.
        {"short_directory_refuses_new_file",
         false,
         {.call = "open", .file = ".", .error = EACCES, .nths = refused},
         "",
         0,
         true},
        {"short_read_only_directory", false, {"open", ".", 1, EROFS}, "", 0, true},
        {"short_new_file_cannot_be_made", false, {"open", ".", 1, EMFILE}, ".1.in"},
        {"short_write_fails", false, {"write", ".", 1, EIO}, ".1.in"},
        {"short_disk_full", false, {"write", ".", 1, ENOSPC}, ".1.in"},
        {"short_write_moves_nothing", false, {"write", ".", 1, 0}, ".1.in"},
        // An input that cannot be read leaves nothing to write into the
        // file itself, and the file is left alone.
        {"short_unreadable_in_directory_refusing_new_file",
         false,
         {.call = "open,open", .file = "1.in,.", .error = EACCES, .nths = "1,1", .errors = std::to_string(EACCES) + "," + std::to_string(EACCES)},
         "1.in"},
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
            {"new_file_cannot_be_closed", is_long, {"close", ".", 1}, ".1.in"},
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
// beside it. Every signal that would end the process waits, not only the
// usual four. SIGKILL cannot wait, and leaves the one new file, holding the
// whole token. The rename is held back so that the signal comes there.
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
    for (int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL, SIGRTMIN + 1, SIGRTMAX})
        cases.push_back({false, sig});
    for (const auto& [is_long, sig] : cases) {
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

// Where the new file is named from the start, a stop does not wait out the
// copy: it ends the copy at the next buffer, the new file goes, and the run
// ends on the stop with the file as it was. A stop that the run was started
// ignoring, as a shell's background job ignores SIGINT, ends nothing. The
// third read, early in the copy, is held back so that the signal comes then.
TEST(InPlace, StopEndsACopyToANamedNewFile)
{
    SKIP_UNLESS_FAULTS_REACH();
    struct Case {
        int sig;
        bool ignored;
    };
    // Under Wine SIGINT is Ctrl-C; Windows has no other stop to send.
    const std::vector<Case> cases = windows ? std::vector<Case>{{SIGINT, false}, {SIGINT, true}}
                                            : std::vector<Case>{{SIGINT, false}, {SIGTERM, false}, {SIGUSR1, false}, {SIGINT, true}};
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
                  ignored && !windows ? std::vector<std::string>{"sh", "-c", "trap '' INT && exec \"$0\" \"$@\""}
                                      : std::vector<std::string>{});
        const bool named = wait_until(pid, [&] { return !strays(scratch.work(), fixture).empty(); });
        const bool copying = wait_until(pid, [&] { return slurp(scratch.root() / "fault.log") == opened + "read 1.in\n"; });
        kill(program_pid(scratch, pid), sig);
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
        EXPECT_EQ(injected, opened + (ignored ? "read 1.in\nread 1.in\n" : "read 1.in\n"));
        EXPECT_TRUE(slurp(scratch.work() / "1.in") == (ignored ? long_token : long_old));
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
}

// Killed at any moment of a long rewrite in place, the run leaves each name
// with its old bytes or the token, and no stray file. The kills are timed
// from the moment the new file is open, so at least one must land while it
// is being written.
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


// Runs the program as an ordinary user, who owns the scratch directory and
// what is in it: as nobody when the suite is root, whom permission bits do
// not stop. Empty when that cannot be done.
std::optional<std::vector<std::string>> as_owner(const Scratch& scratch)
{
    if (geteuid() != 0)
        return std::vector<std::string>{};
    const struct passwd* nobody = getpwnam("nobody");
    if (!nobody || access("/usr/bin/setpriv", X_OK) != 0)
        return std::nullopt;
    fs::permissions(scratch.root(), fs::perms(0755));
    if (chown(scratch.work().c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
        return std::nullopt;
    for (const auto& e : fs::recursive_directory_iterator(scratch.work()))
        if (lchown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
            return std::nullopt;
    return std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                    "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"};
}

struct ReversedCase {
    std::string name;
    bool is_long;
    Inject fault;
    std::string reported = ""; // empty for a run that must succeed
    int error = 0;             // what it is reported with
    rlim_t file_limit = 0;
    bool unreadable = false; // the file cannot be read by the one who runs the program
};

void PrintTo(const ReversedCase& c, std::ostream* os) { *os << c.name; }

class Reversed : public testing::TestWithParam<std::tuple<std::string, ReversedCase>> {};

// The input's name leads to the output: 1.in is a symlink to .1.in, plainly,
// through ./ or through ../ and the directory's own name. The output is then
// the input itself, and is replaced whole or left as it was, never cut; the
// input stays a symlink.
TEST_P(Reversed, OutputThatIsTheInputIsNeverCut)
{
    const auto& [target, c] = GetParam();
    // On Windows the fault library refuses the file, and makes the room.
    const bool by_faults = !c.fault.call.empty() || (windows && (c.unreadable || c.file_limit));
    if (by_faults)
        SKIP_UNLESS_FAULTS_REACH();
    const std::string& old = c.is_long ? long_old : short_old;
    const std::string& token = c.is_long ? long_token : short_token;
    Scratch scratch;
    const std::vector<Entry> fixture = {file(".1.in", old), symlink("1.in", target), file("2.in", "two")};
    build(scratch, fixture);
    fs::permissions(scratch.work() / ".1.in", c.unreadable && !windows ? fs::perms::owner_write : fs::perms(0640));
    std::vector<std::string> wrapper;
    Inject fault = c.fault;
    // Wine runs as root, whom no permission bits stop, and a prefix is its
    // owner's alone: the Windows program is refused the file by the fault
    // library instead.
    if (c.unreadable && windows) {
        fault = {"open", "1.in", 1, EACCES};
    } else if (c.unreadable) {
        const auto owner = as_owner(scratch);
        if (!owner)
            GTEST_SKIP() << "running as root, with no user nobody or no setpriv to drop to";
        wrapper = *owner;
    }
    std::string injected;
    Outcome r;
    {
        FileLimit limit(c.file_limit);
        r = by_faults ? run(scratch, fault, injected) : run(scratch, {}, {}, wrapper);
    }
    EXPECT_EQ(r.err, c.reported.empty() ? "" : report(c.reported, c.error));
    EXPECT_EQ(r.status, c.reported.empty() ? 0 : 1);
    fs::permissions(scratch.work() / ".1.in", fs::perms(0640));
    EXPECT_TRUE(slurp(scratch.work() / ".1.in") == (c.reported.empty() ? token : old))
        << ".1.in holds " << fs::file_size(scratch.work() / ".1.in") << " bytes";
    EXPECT_EQ(fs::read_symlink(scratch.work() / "1.in"), target);
    EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

std::vector<ReversedCase> reversed_cases()
{
    std::vector<ReversedCase> cases;
    for (bool is_long : {false, true}) {
        const std::string size = is_long ? "long_" : "short_";
        std::vector<ReversedCase> each = {
            {"succeeds", is_long, {}},
            {"write_fails", is_long, {"write", ".", 1, ENOSPC}, ".1.in", ENOSPC},
            {"unreadable", is_long, {}, "1.in", EACCES, 0, true},
        };
        // A limit low enough for a short token would cut the report too.
        if (is_long)
            each.push_back({"over_the_file_size_limit", is_long, {}, ".1.in", outgrown, 400u * 1024});
        for (ReversedCase c : each) {
            c.name = size + c.name;
            cases.push_back(c);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, Reversed,
                         testing::Combine(testing::Values(".1.in"s, "./.1.in"s, "../work/.1.in"s),
                                          testing::ValuesIn(reversed_cases())),
                         [](const auto& info) {
                             const std::string& target = std::get<0>(info.param);
                             return (target == ".1.in" ? "plain_"s : target[1] == '/' ? "dot_"s : "parent_"s) +
                                    std::get<1>(info.param).name;
                         });

// Both names lead, by relative links, to one file two directories down:
// .1.in -> d/x -> e/y, which is d/e/y, and 1.in -> d/e/y. Each link is read
// from the directory it sits in; e/y beside the names is another file, and
// is not touched.
TEST(Chained, RelativeLinksAreFollowedFromTheirOwnDirectory)
{
    for (bool is_long : {false, true}) {
        SCOPED_TRACE(is_long ? "long" : "short");
        const std::string& old = is_long ? long_old : short_old;
        const std::string& token = is_long ? long_token : short_token;
        Scratch scratch;
        const std::vector<Entry> fixture = {dir("d"),           dir("d/e"),         file("d/e/y", old),
                                            symlink("d/x", "e/y"), symlink(".1.in", "d/x"), symlink("1.in", "d/e/y"),
                                            dir("e"),           file("e/y", "other")};
        build(scratch, fixture);
        const Outcome r = run(scratch);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(slurp(scratch.work() / "d/e/y") == token);
        EXPECT_EQ(slurp(scratch.work() / "e/y"), "other");
        EXPECT_EQ(fs::read_symlink(scratch.work() / "d/x"), "e/y");
        EXPECT_EQ(strays(scratch.work() / "d/e", {file("y", "")}), std::set<std::string>{});
        EXPECT_EQ(strays(scratch.work() / "d", {file("x", ""), dir("e")}), std::set<std::string>{});
        EXPECT_EQ(strays(scratch.work() / "e", {file("y", "")}), std::set<std::string>{});
    }
}

// .1.in is 1.in itself, bound over it in a mount namespace of the run's own:
// no name or link tells, only the identity of the open files. The file
// cannot be renamed over, so it is reported and keeps its bytes.
TEST(Bound, OutputMountedOverTheInputIsNeverCut)
{
    if (windows)
        GTEST_SKIP() << "POSIX mounts";
    if (geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "a bind mount needs root and unshare -m";
    for (bool is_long : {false, true}) {
        SCOPED_TRACE(is_long ? "long" : "short");
        const std::string& old = is_long ? long_old : short_old;
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", old), file(".1.in", ""), file("2.in", "two")};
        build(scratch, fixture);
        const Outcome r = run(scratch, {}, {},
                              {"unshare", "-m", "sh", "-c", "mount --bind 1.in .1.in && exec \"$0\" \"$@\""});
        EXPECT_EQ(r.err, report(".1.in", EBUSY));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(slurp(scratch.work() / "1.in") == old) << "1.in holds " << fs::file_size(scratch.work() / "1.in");
        EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
}

// A hundred rewrites in place through links into a directory, under a limit
// of 16 open files: each rewrite closes all it opened, the directory's
// handle among them. On Windows the fault library sets the limit, on the
// descriptors and handles that the program opens.
TEST(InPlace, BatchWithinSixteenOpenFiles)
{
    if (windows) {
        SKIP_UNLESS_FAULTS_REACH();
    } else if (!launcher().empty()) {
        GTEST_SKIP() << "the emulator " << launcher().front() << " needs open files of its own";
    }
    Scratch scratch;
    std::vector<Entry> fixture = {dir("d")};
    for (int i = 1; i <= 100; ++i) {
        const std::string n = std::to_string(i);
        fixture.push_back(file("d/" + n, " " + n + "x\n"));
        fixture.push_back(symlink(n + ".in", "d/" + n));
        fixture.push_back(symlink(output_name(i), "d/" + n));
    }
    build(scratch, fixture);
    Inject limited{};
    limited.open_max = 16;
    std::string injected;
    const Outcome r = windows ? run(scratch, limited, injected) : run(scratch, {}, {}, {"prlimit", "--nofile=16", "--"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    for (int i = 1; i <= 100; ++i)
        EXPECT_EQ(slurp(scratch.work() / ("d/" + std::to_string(i))), std::to_string(i) + "x");
}

std::string errno_list(int a, int b, int c)
{
    return std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c);
}

// A rewrite that fails leaves at most one file beside the original, and
// names it, whichever failure came first: the input's, the new file's, or
// the rename's. The new file is named from the start here, as where no
// unnamed files are. The Windows program marks its new file for deletion as
// it makes it, and takes the mark off only to rename it: only a rename that
// fails, with the mark that would follow and the removal, leaves one there.
TEST(InPlace, WhatIsLeftBesideAFileIsNamed)
{
    SKIP_UNLESS_FAULTS_REACH();
    struct Case {
        const char* name;
        Inject fault;
        const char* blamed;
        int error;
        bool on_windows;
    };
    const Case cases[] = {
        {"input_fails",
         {.call = "open,read,unlink", .file = ".,1.in,*", .nths = "1,3,1", .errors = errno_list(EOPNOTSUPP, EIO, EIO)},
         "1.in",
         EIO,
         false},
        {"new_file_fails",
         {.call = "open,write,unlink", .file = ".,*,*", .nths = "1,2,1", .errors = errno_list(EOPNOTSUPP, ENOSPC, EIO)},
         ".1.in",
         ENOSPC,
         false},
        {"rename_fails",
         // On Windows the first mark is the one that the first new file of a
         // run is born with, which Wine refuses; the second, the mark made
         // just after birth; the third, after the failed rename; the
         // fourth, the removal by name.
         windows ? Inject{.call = "rename,unlink", .file = "*,.", .nths = "1,3:4", .errors = "5,5"}
                 : Inject{.call = "open,rename,unlink",
                          .file = ".,*,*",
                          .nths = "1,1,1",
                          .errors = errno_list(EOPNOTSUPP, EIO, EIO)},
         ".1.in",
         EIO,
         true},
    };
    for (const Case& c : cases) {
        if (windows && !c.on_windows)
            continue;
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", long_old), symlink(".1.in", "1.in"), file("2.in", "two")};
        build(scratch, fixture);
        // On Linux the first open of "." is for an unnamed file, which this
        // file system is told it cannot make.
        std::string injected;
        const Outcome r = run(scratch, c.fault, injected);
        const std::set<std::string> left = strays(scratch.work(), fixture);
        ASSERT_EQ(left.size(), 1u) << injected;
        const std::string temp = *left.begin();
        EXPECT_EQ(temp.rfind(".tokstrip-", 0), 0u) << temp;
        EXPECT_EQ(r.err, report(c.blamed, c.error) + "tokstrip: " + c.blamed + ": the new file " + temp +
                             " beside it could not be removed" + eol());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(slurp(scratch.work() / "1.in") == long_old);
        EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
    }
}

// The name is checked against the file that was read before any new file is
// made: where it now leads elsewhere, into another directory, nothing is
// made there at all, not even for a moment.
TEST(InPlace, NoNewFileBesideAFileThatWasNotRead)
{
    SKIP_UNLESS_FAULTS_REACH();
    for (bool is_long : {false, true}) {
        SCOPED_TRACE(is_long ? "long" : "short");
        const std::string& old = is_long ? long_old : short_old;
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", old), hardlink(".1.in", "1.in"), dir("elsewhere"),
                                            file("elsewhere/victim", "victim's")};
        build(scratch, fixture);
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, (scratch.work() / "elsewhere").c_str(), IN_CREATE | IN_MOVED_TO), 0);
        // Just as the output's links are read for the replacement, it
        // becomes a symlink to another user's file. The Windows program
        // opens the name once more for that, and reads the path off the
        // handle.
        const std::string looked_up = windows ? "stat" : "readlinkat";
        Inject swap{looked_up, ".1.in", 1, 0};
        swap.swap = ".1.in";
        swap.swap_to = "elsewhere/victim";
        std::string injected;
        const Outcome r = run(scratch, swap, injected);
        char events[4096];
        const ssize_t seen = read(watch, events, sizeof events);
        close(watch);
        EXPECT_EQ(injected, looked_up + " .1.in\n");
        EXPECT_EQ(r.err, "tokstrip: .1.in: replaced by another process during the run"s + eol());
        EXPECT_EQ(seen, -1) << "a file was made in elsewhere/";
        EXPECT_EQ(slurp(scratch.work() / "elsewhere/victim"), "victim's");
        EXPECT_TRUE(slurp(scratch.work() / "1.in") == old);
    }
}

// A new file left by a killed run whose pid this run now has is no
// obstacle: the new file takes the next name, and the old one is left as it
// is. The run is held at its first call while the old file is put there.
TEST(InPlace, StaleNewFileOfTheSamePidIsPassedOver)
{
    SKIP_UNLESS_FAULTS_REACH();
    // The Windows program names every new file from the start, by the
    // process id that Windows gives it.
    for (bool named_from_start : windows ? std::vector<bool>{true} : std::vector<bool>{false, true}) {
        SCOPED_TRACE(named_from_start ? "named from the start" : "unnamed first");
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", short_old), symlink(".1.in", "1.in")};
        build(scratch, fixture);
        Inject held{.call = "open,open", .file = "1.in,.", .nths = "1,1"};
        held.errors = "0,"s + (named_from_start && !windows ? std::to_string(EOPNOTSUPP) : "0");
        held.pause_ms = 300;
        const pid_t pid = start(scratch, held);
        const std::string stale = ".tokstrip-" + std::to_string(windows ? windows_pid(scratch) : long(pid));
        spit(scratch.work() / stale, "stale");
        const Outcome r = finish(scratch, pid);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(slurp(scratch.work() / "1.in"), short_token);
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{stale});
        EXPECT_EQ(slurp(scratch.work() / stale), "stale");
    }
}

} // namespace
} // namespace suite

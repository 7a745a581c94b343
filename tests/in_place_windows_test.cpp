// In place on Windows, under Wine: directories whose names no code page
// holds, paths past MAX_PATH, a read-only file, and a file that another
// program holds open. Each rewrite is right or reported, and leaves
// nothing behind.
#include "harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

namespace suite {
namespace {

const std::string long_token = pattern(over_one_buffer);

// The report of a file that another program has in use, in the system's
// words: Windows says "The process cannot access the file because it is
// being used by another process", Wine's message table this.
std::string in_use_report(const std::string& name) { return windows_report(name, 32); } // ERROR_SHARING_VIOLATION

// The report of an index whose file the file system deleted as the rewrite
// ended, having kept the new file's deletion mark.
std::string lost_report(const std::string& name) { return printed(message::lost, name.c_str()); }

#define SKIP_UNLESS_WINDOWS()                                                                                \
    if (!windows)                                                                                            \
    GTEST_SKIP() << "Windows paths, under Wine"

// What the Windows program attrs.exe shows of a file: its attributes, in
// hex, and its DACL.
std::string carried(const fs::path& p)
{
    std::string command;
    for (const auto& word : launcher())
        command += "'" + word + "' ";
    command += "'"s + TOKSTRIP_ATTRS + "' show '" + p.string() + "' 2>/dev/null";
    FILE* f = popen(command.c_str(), "r");
    std::string shown;
    char buf[4096];
    for (std::size_t n; f && (n = fread(buf, 1, sizeof buf, f)) > 0;)
        shown.append(buf, n);
    if (f)
        pclose(f);
    return shown;
}

// In-place pairs of every kind in `dir`: a short and a long token through
// symlinks (which Wine follows), and a short one through a hard link.
std::vector<Entry> pairs()
{
    return {file("1.in", " one\n"),          symlink(".1.in", "1.in"), file("2.in", "\n" + long_token + "\n"),
            symlink(".2.in", "2.in"),        file("3.in", "three "),   hardlink(".3.in", "3.in")};
}

// Runs the program in `dir`, below the scratch directory, on pairs(),
// marked read-only if asked. Each pair must be rewritten, or reported and
// left as it was.
void check_pairs(const Scratch& scratch, const fs::path& dir, bool read_only = false)
{
    fs::create_directories(dir);
    for (const Entry& e : pairs()) {
        const fs::path p = dir / e.name;
        if (e.kind == Entry::File)
            spit(p, *e.data);
        else if (e.kind == Entry::Symlink)
            fs::create_symlink(*e.data, p);
        else
            fs::create_hard_link(dir / *e.data, p);
    }
    for (const char* name : {"1.in", "2.in", "3.in"})
        if (read_only)
            fs::permissions(dir / name, fs::perms(0444));
    const int cwd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    const Outcome r = finish(scratch, start(scratch, {}, {}, {}, cwd));
    close(cwd);
    const std::map<std::string, std::pair<std::string, std::string>> written = {
        {"1.in", {" one\n", "one"}}, {"2.in", {"\n" + long_token + "\n", long_token}}, {".3.in", {"three ", "three"}}};
    const std::map<std::string, std::string> blame = {{"1.in", ".1.in"}, {"2.in", ".2.in"}, {".3.in", ".3.in"}};
    for (const auto& [name, bytes] : written) {
        const std::string got = slurp(dir / name);
        const bool reported = r.err.find(about(blame.at(name))) != std::string::npos;
        EXPECT_TRUE(got == bytes.second || (reported && got == bytes.first))
            << name << " holds " << got.size() << " bytes; stderr: " << r.err;
    }
    EXPECT_EQ(r.status, r.err.empty() ? 0 : 1);
    EXPECT_EQ(slurp(dir / "3.in"), "three ");
    EXPECT_EQ(strays(dir, pairs()), std::set<std::string>{});
}

TEST(Windows, DirectoriesNamedOutsideAnyCodePage)
{
    SKIP_UNLESS_WINDOWS();
    for (const char* name : {"Пример каталог/日本語", "Данные", "数据"}) {
        SCOPED_TRACE(name);
        Scratch scratch;
        const fs::path dir = scratch.work() / fs::u8path(name);
        check_pairs(scratch, dir);
        // Here the rewrites must succeed: nothing limits them.
        EXPECT_EQ(slurp(dir / "1.in"), "one");
        EXPECT_TRUE(slurp(dir / "2.in") == long_token);
        EXPECT_EQ(slurp(dir / ".3.in"), "three");
    }
}

// Files whose Windows names (Z: and the Linux path) are 240 to 300
// characters long, round MAX_PATH, reached through symlinks from a working
// directory that Windows can still enter.
TEST(Windows, PathsPastMaxPath)
{
    SKIP_UNLESS_WINDOWS();
    for (std::size_t length : {240u, 250u, 259u, 260u, 270u, 300u}) {
        SCOPED_TRACE(std::to_string(length) + " characters");
        Scratch scratch;
        fs::path dir = scratch.work();
        // "Z:" + dir + "/" + "a.in" is to be `length` long.
        while (2 + dir.string().size() + 5 < length) {
            const std::size_t room = length - (2 + dir.string().size() + 5);
            dir /= std::string(std::min<std::size_t>(room > 1 ? room - 1 : 1, 60), 'p');
        }
        ASSERT_EQ(2 + dir.string().size() + 5, length);
        fs::create_directories(dir);
        spit(dir / "a.in", " one\n");
        spit(dir / "b.in", "\n" + long_token + "\n");
        const std::vector<Entry> fixture = {symlink("1.in", (dir / "a.in").string()), symlink(".1.in", (dir / "a.in").string()),
                                            symlink("2.in", (dir / "b.in").string()), symlink(".2.in", (dir / "b.in").string())};
        build(scratch, fixture);
        const Outcome r = run(scratch);
        const std::string one = slurp(dir / "a.in"), two = slurp(dir / "b.in");
        // Within MAX_PATH every rewrite must succeed; past it, Wine gives
        // no name for the file, and the rewrite is refused, as too long.
        if (length <= 260 || r.err.empty()) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(one, "one");
            EXPECT_TRUE(two == long_token) << "b.in holds " << two.size() << " bytes";
        } else {
            EXPECT_EQ(r.err, report(".1.in", ENAMETOOLONG) + report(".2.in", ENAMETOOLONG));
            EXPECT_EQ(one, " one\n");
            EXPECT_TRUE(two == "\n" + long_token + "\n") << "b.in holds " << two.size() << " bytes";
        }
        EXPECT_EQ(r.status, r.err.empty() ? 0 : 1);
        EXPECT_EQ(strays(dir, {file("a.in", ""), file("b.in", "")}), std::set<std::string>{});
        std::vector<Entry> listed = fixture;
        listed.push_back(suite::dir(std::string(60, 'p')));
        EXPECT_EQ(strays(scratch.work(), listed), std::set<std::string>{});
        std::cout << "[ length   ] " << length << ": " << (r.err.empty() ? "rewritten\n" : r.err);
    }
}

// Read-only files (on Linux, files without write permission): each is
// rewritten or reported. Wine renames over a read-only file, which Windows
// refuses ("Permission denied"); a file rewritten stays read-only.
TEST(Windows, ReadOnlyFiles)
{
    SKIP_UNLESS_WINDOWS();
    Scratch scratch;
    const fs::path dir = scratch.work() / "ro";
    check_pairs(scratch, dir, true);
    for (const char* name : {"1.in", "2.in", ".3.in"}) {
        const std::string shown = carried(dir / name);
        EXPECT_TRUE(!shown.empty() && std::stoul(shown, nullptr, 16) & 0x1) << name << ": " << shown;
        EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms(0222), fs::perms::none) << name;
    }
}

// Another Windows program has the file open and will not let it be
// replaced, for longer than the rename waits: the replacement fails, is
// reported as a file in use, and leaves nothing behind.
TEST(Windows, FileHeldOpenByAnotherProgram)
{
    SKIP_UNLESS_WINDOWS();
    Scratch scratch;
    const std::vector<Entry> fixture = {file("1.in", " held "), symlink(".1.in", "1.in"), file("2.in", "two")};
    build(scratch, fixture);
    // The holder's pipes are its alone: a run started meanwhile, and any
    // process that Wine starts for it and that outlives it, must not keep
    // the holder's input open, or it would never be let go.
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addchdir_np(&actions, scratch.work().c_str());
    std::vector<std::string> argv = launcher();
    argv.push_back(TOKSTRIP_HOLD);
    argv.push_back("1.in");
    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t holder = -1;
    ASSERT_EQ(posix_spawnp(&holder, cargv[0], &actions, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    char said[5] = "";
    ASSERT_EQ(read(out[0], said, 4), 4) << "the holder did not start";
    ASSERT_EQ(std::string(said), "held");

    const Outcome r = run(scratch);
    close(in[1]);
    int status = 0;
    waitpid(holder, &status, 0);
    close(out[0]);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, in_use_report(".1.in"));
    EXPECT_EQ(slurp(scratch.work() / "1.in"), " held ");
    EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

// A file in use, as Windows refuses it where another program holds it open
// without sharing (Wine says "access denied" instead): refused when it is
// opened to be checked before the rename, or at the rename itself, every
// time it is tried. Each refusal is told in Windows' words, and the file
// keeps its bytes.
TEST(Windows, FileInUseIsRefused)
{
    SKIP_UNLESS_WINDOWS();
    if (!faults_reach_program())
        GTEST_SKIP() << "needs the Windows fault library";
    for (const char* call : {"stat", "rename"}) {
        SCOPED_TRACE(call);
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", " held "), symlink(".1.in", "1.in"), file("2.in", "two")};
        build(scratch, fixture);
        std::string injected;
        const Outcome r = run(scratch, Inject{.call = call, .file = "1.in", .error = ETXTBSY, .every = true}, injected);
        EXPECT_EQ(injected.substr(0, injected.find('\n') + 1), call + " 1.in\n"s);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, in_use_report(".1.in"));
        EXPECT_EQ(slurp(scratch.work() / "1.in"), " held ");
        EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
}

// Attributes that a user sets (read-only, hidden, system, not
// content-indexed) and the DACL go to the new file, short token and long,
// by symlink and by hard link, and the archive bit is set, whether the
// original had it or a backup had cleared it. Wine keeps the attributes in user.DOSATTRIB;
// its DACL is one it makes from the permission bits.
TEST(Windows, AttributesAndDaclAreKept)
{
    SKIP_UNLESS_WINDOWS();
    Scratch scratch;
    const std::vector<Entry> fixture = pairs();
    build(scratch, fixture);
    const std::map<std::string, const char*> marks = {{"1.in", "0x2006"}, {"2.in", "0x1"}, {".3.in", "0x26"}};
    fs::permissions(scratch.work() / "2.in", fs::perms(0444));
    std::map<std::string, std::string> before;
    for (const auto& [name, mark] : marks) {
        const fs::path p = scratch.work() / name;
        if (setxattr(p.c_str(), "user.DOSATTRIB", mark, std::strlen(mark), 0) != 0)
            GTEST_SKIP() << "this file system keeps no user xattrs: " << std::strerror(errno);
        before[name] = carried(p);
        ASSERT_NE(before[name], "") << name;
    }
    const Outcome r = run(scratch);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(scratch.work() / "1.in"), "one");
    EXPECT_TRUE(slurp(scratch.work() / "2.in") == long_token);
    EXPECT_EQ(slurp(scratch.work() / ".3.in"), "three");
    // Each is marked as changed: the archive bit is set, the rest kept.
    for (const auto& [name, mark] : marks) {
        const std::string was = before[name], now = carried(scratch.work() / name);
        const std::size_t space = was.find(' ');
        ASSERT_NE(space, std::string::npos) << was;
        char expected[32];
        std::snprintf(expected, sizeof expected, "%lx", std::stoul(was, nullptr, 16) | 0x20);
        EXPECT_EQ(now, expected + was.substr(space)) << name;
    }
    EXPECT_EQ(fs::status(scratch.work() / "1.in").permissions(), fs::perms(0644));
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

// A DACL that gives less than the folder's inheritable entries, or more,
// goes to the new file as it is, in a folder that everyone may read: a
// private file stays private, read-only or not, and one that everyone may
// write stays so, and one that lets its owner write but not read keeps
// that. Under Wine the folder's entries come from its permission bits; a
// DACL set as SetSecurityInfo sets a file's, with what the folder passes
// on, would let everyone read the private ones. Wine turns a DACL into
// permission bits, and attributes that are not read-only give the owner
// read and write: set after the DACL, they would let the owner read the
// last.
TEST(Windows, DaclThatDiffersFromTheFoldersIsKept)
{
    SKIP_UNLESS_WINDOWS();
    struct Case {
        const char* name;
        fs::perms mode;
        bool needs_root; // to read a file that its owner may not read
        Inject refused{}; // a call that fails: index 1 is then kept as it was
    };
    const std::vector<Case> cases = {{"private", fs::perms(0600), false},
                                     {"private, read-only", fs::perms(0400), false},
                                     {"everyone's", fs::perms(0666), false},
                                     // A private file whose DACL the new file cannot take stays as it was.
                                     {"private, its DACL refused", fs::perms(0600), false,
                                      {.call = "fsetxattr", .file = ".", .error = EIO}},
                                     // Last: without root the rest is skipped.
                                     {"written, not read", fs::perms(0200), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0)
            GTEST_SKIP() << c.name << ": the program reads the original, which only root may do";
        const bool refused = !c.refused.call.empty();
        if (refused && !faults_reach_program())
            continue; // needs the Windows fault library
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", "\n" + long_token + "\n"), symlink(".1.in", "1.in"),
                                            file("2.in", " two "), hardlink(".2.in", "2.in")};
        build(scratch, fixture);
        fs::permissions(scratch.work(), fs::perms(0755));
        std::map<std::string, std::string> before;
        for (const char* name : {"1.in", ".2.in"}) {
            fs::permissions(scratch.work() / name, c.mode);
            before[name] = carried(scratch.work() / name);
            ASSERT_NE(before[name], "") << name;
        }
        std::string injected;
        const Outcome r = refused ? run(scratch, c.refused, injected) : run(scratch);
        EXPECT_EQ(r.err, refused ? report(".1.in", EIO) : "");
        EXPECT_EQ(r.status, refused ? 1 : 0);
        EXPECT_TRUE(slurp(scratch.work() / "1.in") == (refused ? "\n" + long_token + "\n" : long_token));
        EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
        EXPECT_EQ(slurp(scratch.work() / "2.in"), " two ");
        for (const auto& [name, was] : before) {
            const std::size_t space = was.find(' ');
            ASSERT_NE(space, std::string::npos) << was;
            char expected[32];
            std::snprintf(expected, sizeof expected, "%lx", std::stoul(was, nullptr, 16) | 0x20);
            const bool kept = refused && name == "1.in";
            EXPECT_EQ(carried(scratch.work() / name), kept ? was : expected + was.substr(space)) << name;
            // Nobody else is given what the original did not give them.
            if ((c.mode & fs::perms::others_all) == fs::perms::none) {
                EXPECT_EQ(fs::status(scratch.work() / name).permissions() & fs::perms::others_all, fs::perms::none)
                    << name;
            }
        }
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
}

// Ctrl-C (SIGINT, which Wine turns into CTRL_C_EVENT) that comes while the
// new file is given the original's name waits for the rename: the run then
// ends as Ctrl-C ends it, with the token in place and nothing beside it.
// One that comes while the new file is written ends the run there, and the
// new file, marked for deletion, goes with it. SIGKILL cannot wait, and
// leaves the one new file, holding the whole token. The step is held back
// so that the signal comes there.
TEST(Windows, CtrlCWaitsForTheRename)
{
    SKIP_UNLESS_WINDOWS();
    if (!faults_reach_program())
        GTEST_SKIP() << "needs the Windows fault library";
    const std::string short_old = "  short\n tail\n", short_token = "short";
    const std::string long_old = "\n" + long_token + "\n";
    struct Moment {
        const char* name;
        Inject held;
        bool renamed;
    };
    const std::vector<Moment> moments = {{"rename", {"rename", "", 1, 0}, true},
                                         {"write", {"write", ".", 1, 0}, false}};
    for (const Moment& m : moments) {
        for (bool is_long : {false, true}) {
            for (int sig : {SIGINT, SIGKILL}) {
                SCOPED_TRACE(m.name + (is_long ? ", long, "s : ", short, "s) + strsignal(sig));
                const std::string& old = is_long ? long_old : short_old;
                const std::string& token = is_long ? long_token : short_token;
                Scratch scratch;
                const std::vector<Entry> fixture = {file("1.in", old), symlink(".1.in", "1.in")};
                build(scratch, fixture);
                Inject held = m.held;
                held.pause_ms = 1500;
                const pid_t pid = start(scratch, held);
                const pid_t run_pid = program_pid(scratch, pid);
                ASSERT_GT(run_pid, 0);
                for (int i = 0; i < 5000 && strays(scratch.work(), fixture).empty(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // The hold comes after the fault library's log of the step.
                for (int i = 0; i < 5000 && !fs::exists(scratch.root() / "fault.log"); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_TRUE(fs::exists(scratch.root() / "fault.log")) << "the step was never reached";
                send_signal(run_pid, sig);
                const Outcome r = finish(scratch, pid);
                const std::set<std::string> left = strays(scratch.work(), fixture);
                if (sig == SIGINT) {
                    // STATUS_CONTROL_C_EXIT, of which Wine gives the low byte.
                    EXPECT_EQ(r.status, 0x3a);
                    EXPECT_TRUE(slurp(scratch.work() / "1.in") == (m.renamed ? token : old));
                    EXPECT_EQ(left, std::set<std::string>{});
                } else if (m.renamed) {
                    EXPECT_TRUE(slurp(scratch.work() / "1.in") == old);
                    ASSERT_EQ(left.size(), 1u);
                    EXPECT_EQ(left.begin()->rfind(".tokstrip-", 0), 0u) << *left.begin();
                    EXPECT_TRUE(slurp(scratch.work() / *left.begin()) == token);
                } else {
                    EXPECT_TRUE(slurp(scratch.work() / "1.in") == old);
                    EXPECT_EQ(left, std::set<std::string>{});
                }
                EXPECT_EQ(r.out, "");
            }
        }
    }
}

// Sends Ctrl-C (SIGINT, which Wine turns into CTRL_C_EVENT) or SIGKILL to a
// run held at `held`, once the fault library has logged `lines` steps.
Outcome stop_held_run(const Scratch& scratch, Inject held, int sig, std::size_t lines = 1)
{
    held.pause_ms = 1500;
    const pid_t pid = start(scratch, held);
    const pid_t run_pid = program_pid(scratch, pid);
    EXPECT_GT(run_pid, 0);
    const fs::path log = scratch.root() / "fault.log";
    const auto logged = [&] {
        const std::string text = fs::exists(log) ? slurp(log) : "";
        return std::size_t(std::count(text.begin(), text.end(), '\n'));
    };
    for (int i = 0; i < 8000 && logged() < lines; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(logged(), lines) << "the step was never reached";
    if (run_pid > 0)
        send_signal(run_pid, sig);
    return finish(scratch, pid);
}

// The instants just after the new file is made. Born marked for deletion
// (the first new file asks whether it can be), it goes with a killed run;
// where the mark cannot be taken off again (Wine), the file is made again
// and marked just after, and a kill in between leaves it, empty: the one
// such instant, which the man page names. Ctrl-C waits at both, and the run
// then ends as Ctrl-C ends it, leaving nothing.
TEST(Windows, NewFileLeftByNoStopAndOneKill)
{
    SKIP_UNLESS_WINDOWS();
    if (!faults_reach_program())
        GTEST_SKIP() << "needs the Windows fault library";
    struct Moment {
        const char* name;
        int nth;          // of the deletion marks on the new file
        bool kill_leaves; // whether a kill there leaves an empty new file
    };
    const std::vector<Moment> moments = {{"born marked", 1, false}, {"marked after birth", 2, true}};
    for (const Moment& m : moments) {
        for (int sig : {SIGINT, SIGKILL}) {
            SCOPED_TRACE(m.name + ", "s + strsignal(sig));
            Scratch scratch;
            const std::vector<Entry> fixture = {file("1.in", " one\n"), symlink(".1.in", "1.in")};
            build(scratch, fixture);
            const Outcome r = stop_held_run(scratch, Inject{"unlink", ".", m.nth, 0}, sig);
            const std::set<std::string> left = strays(scratch.work(), fixture);
            EXPECT_EQ(slurp(scratch.work() / "1.in"), " one\n");
            if (sig == SIGINT) {
                EXPECT_EQ(r.status, 0x3a);
                EXPECT_EQ(left, std::set<std::string>{});
            } else if (!m.kill_leaves) {
                EXPECT_EQ(left, std::set<std::string>{});
            } else {
                ASSERT_EQ(left.size(), 1u);
                EXPECT_EQ(left.begin()->rfind(".tokstrip-", 0), 0u) << *left.begin();
                EXPECT_EQ(slurp(scratch.work() / *left.begin()), "");
            }
        }
    }
}

// A Ctrl-C that comes anywhere else ends the run at once, as
// STATUS_CONTROL_C_EXIT: between indices, and after a rename that failed
// and left the new file marked again. The indices before it are done, the
// rest untouched, and nothing is left.
TEST(Windows, CtrlCAnywhereEndsTheRun)
{
    SKIP_UNLESS_WINDOWS();
    if (!faults_reach_program())
        GTEST_SKIP() << "needs the Windows fault library";
    struct Moment {
        const char* name;
        Inject held;
        std::size_t lines;
        std::string err;
    };
    const std::vector<Moment> moments = {
        {"between indices", {.call = "read", .file = "3.in", .error = 0}, 1, ""},
        {"after a failed rename",
         {.call = "rename,read", .file = "1.in,3.in", .nths = "1,1", .errors = "5,0"}, 2, report(".1.in", EIO)},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.name);
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", " one\n"), symlink(".1.in", "1.in"), file("2.in", "two"),
                                            file("3.in", "three")};
        build(scratch, fixture);
        const Outcome r = stop_held_run(scratch, m.held, SIGINT, m.lines);
        EXPECT_EQ(r.status, 0x3a);
        EXPECT_EQ(r.err, m.err);
        EXPECT_EQ(slurp(scratch.work() / "1.in"), m.err.empty() ? "one" : " one\n");
        EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
        EXPECT_FALSE(fs::exists(scratch.work() / ".3.in"));
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
}

// Refusals on the way to a rewrite. A new file that another program holds
// (a sharing violation) is no refusal of the folder's: it is reported in
// Windows' words and the original is left whole, never written where it
// lies. A refusal to take the owner over, at the create or at the owner's
// setting, is no failure: the file is the user's own, and the rewrite is
// done. An output that is a directory is reported as one. A rename refused
// after the original was made read-only leaves no new file behind, though
// it took the read-only attribute. A refusal that the C runtime has no
// name for is told in the system's words for it (Wine's, here), not in
// another error's. A path that does not fit the lookup's buffer, by one
// unit or more, is too long, and names no folder for the new file.
TEST(Windows, RefusalsOnTheWayToARewrite)
{
    SKIP_UNLESS_WINDOWS();
    if (!faults_reach_program())
        GTEST_SKIP() << "needs the Windows fault library";
    // Index 1 is a pair by symlink, or by hard link where a write into the
    // file itself would show as both names cut.
    struct Case {
        const char* name;
        Inject fault;
        bool read_only, hard;
        std::string err, one, three;
    };
    const std::vector<Case> cases = {
        {"new file in use", {.call = "open", .file = ".", .error = ETXTBSY, .nths = "1,2,3,4,5,6,7,8,9"}, false, false, in_use_report(".1.in"), "one tail", "three"},
        {"output in use", {"open", ".1.in", 1, ETXTBSY}, false, false, in_use_report(".1.in"), "one tail", "three"},
        {"owner refused at the create", {"open", ".", 1, EACCES}, false, true, "", "one", "three"},
        {"owner refused, not privileged", {"fchown", ".", 1, EPERM}, false, false, "", "one", "three"},
        {"owner refused, denied", {"fchown", ".", 1, EACCES}, false, false, "", "one", "three"},
        {"rename refused, read-only", {"rename", "1.in", 1, EIO}, true, false, report(".1.in", EIO), "one tail", "three"},
        // Windows refuses a rename over a read-only file as access denied,
        // FAT as a name that exists: either is the refusal it is, at once.
        {"rename over a read-only file", {"rename", "1.in", 1, EACCES}, true, false, report(".1.in", EACCES), "one tail", "three"},
        {"rename over a read-only file on FAT", {"rename", "1.in", 1, EEXIST}, true, false, report(".1.in", EACCES), "one tail", "three"},
        {"rename refused with a Windows error of its own",
         {"rename", "1.in", 1, -1920}, // ERROR_CANT_ACCESS_FILE
         false,
         false,
         windows_report(".1.in", 1920),
         "one tail",
         "three"},
        {"path at the edge of its lookup's buffer",
         {.call = "readlinkat", .file = ".1.in", .error = 0, .path_past = 0},
         false,
         false,
         report(".1.in", ENAMETOOLONG),
         "one tail",
         "three"},
        {"path past its lookup's buffer",
         {.call = "readlinkat", .file = ".1.in", .error = 0, .path_past = 1},
         false,
         false,
         report(".1.in", ENAMETOOLONG),
         "one tail",
         "three"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", "one tail"),
                                            c.hard ? hardlink(".1.in", "1.in") : symlink(".1.in", "1.in"),
                                            file("3.in", "three  "), hardlink(".3.in", "3.in")};
        build(scratch, fixture);
        if (c.read_only)
            fs::permissions(scratch.work() / "1.in", fs::perms(0444));
        std::string injected;
        const Outcome r = run(scratch, c.fault, injected);
        EXPECT_NE(injected, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(slurp(scratch.work() / (c.hard ? ".1.in" : "1.in")), c.one);
        if (c.hard) {
            EXPECT_EQ(slurp(scratch.work() / "1.in"), "one tail");
        }
        // The hard link is split: 3.in keeps its bytes.
        EXPECT_EQ(slurp(scratch.work() / ".3.in"), c.three);
        EXPECT_EQ(slurp(scratch.work() / "3.in"), "three  ");
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
    Scratch scratch;
    build(scratch, {file("1.in", "one"), dir(".1.in")});
    const Outcome r = run(scratch);
    EXPECT_EQ(r.err, report(".1.in", EISDIR));
}

// Another program's brief hold (an indexer's, a virus scanner's) refuses
// the rename (as a file in use, or as access denied to a file held open),
// the new file's create, or the removal of a new file left by a failure;
// each is tried again, about a second in all. Refused 1, 3 or 8 times, the
// rename and the create get through, and the rewrite is done; the removal
// gets through, and the failure that needed it is all that is reported.
// Refused every time, the rewrite is reported as in use, the original
// whole; a removal refused every time leaves the new file, named.
TEST(Windows, BriefHoldsAreWaitedOut)
{
    SKIP_UNLESS_WINDOWS();
    if (!faults_reach_program())
        GTEST_SKIP() << "needs the Windows fault library";
    // The nths of `times` refusals, from the first: a list of its own for
    // a single call, one place of a list of calls.
    const auto first = [](int times, int from = 1, char sep = ',') {
        std::string nths;
        for (int n = from; n < from + times; ++n)
            nths += (nths.empty() ? "" : std::string(1, sep)) + std::to_string(n);
        return nths;
    };
    struct Case {
        std::string name;
        Inject fault;
        bool done;
        std::string err;
        std::size_t left;
    };
    std::vector<Case> cases;
    for (int times : {1, 3, 8, 0}) {
        const std::string t = times ? std::to_string(times) + " times" : "always";
        const bool every = times == 0;
        for (int error : {ETXTBSY, EACCES})
            cases.push_back({"rename refused " + t + ", " + strerrorname_np(error),
                             {.call = "rename", .file = "1.in", .error = error, .nths = every ? "1" : first(times), .every = every},
                             !every, every ? in_use_report(".1.in") : "", 0});
        cases.push_back({"create refused " + t,
                         {.call = "open", .file = ".", .error = ETXTBSY, .nths = every ? "1" : first(times), .every = every},
                         !every, every ? in_use_report(".1.in") : "", 0});
        // The rename fails at once (EIO), the new file cannot be marked
        // again (the third deletion mark: born, after birth, again), and
        // is removed by its name.
        cases.push_back({"removal refused " + t,
                         {.call = "rename,unlink", .file = "1.in,.", .error = EIO, .nths = "1," + (every ? "3" : first(times + 1, 3, ':')),
                          .every = every, .errors = "5,26"},
                         false, report(".1.in", EIO), every ? 1u : 0u});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", "one tail"), symlink(".1.in", "1.in"), file("2.in", "two")};
        build(scratch, fixture);
        std::string injected;
        const Outcome r = run(scratch, c.fault, injected);
        EXPECT_NE(injected, "");
        EXPECT_EQ(slurp(scratch.work() / "1.in"), c.done ? "one" : "one tail");
        EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
        const std::set<std::string> left = strays(scratch.work(), fixture);
        EXPECT_EQ(left.size(), c.left);
        if (c.left) {
            ASSERT_FALSE(left.empty());
            EXPECT_EQ(r.err.rfind(about(".1.in"), 0), 0u) << r.err;
            EXPECT_NE(r.err.find(left_report(sys::leftover::token, ".1.in", *left.begin())), std::string::npos)
                << r.err << left.size();
            EXPECT_EQ(r.status, 1);
        } else {
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
        }
    }
    // A file saved in the original's place while the rename waits. At the
    // first try, a rename by POSIX semantics, the original is still held,
    // and Windows refuses the save. At the plain rename (Wine's, after the
    // POSIX one is refused), the original has been let go: the save is seen
    // by the look before the next try, and kept.
    for (int nth : {1, 2}) {
        SCOPED_TRACE(nth);
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", "one tail"), symlink(".1.in", "1.in"), file("saved", "saved")};
        build(scratch, fixture);
        std::string injected;
        const Outcome r = run(
            scratch, {.call = "rename", .file = "1.in", .nth = nth, .error = ETXTBSY, .swap = "1.in", .swap_to = "=saved"},
            injected);
        const bool held = nth == 1;
        EXPECT_EQ(injected, held ? "rename 1.in\nrefused\n" : "rename 1.in\n");
        EXPECT_EQ(r.err, held ? "" : printed(message::replaced, ".1.in"));
        EXPECT_EQ(r.status, held ? 0 : 1);
        EXPECT_EQ(slurp(scratch.work() / "1.in"), held ? "one" : "saved");
        if (held)
            EXPECT_EQ(slurp(scratch.work() / "saved"), "saved");
        else
            EXPECT_EQ(strays(scratch.work(), {file("1.in", ""), symlink(".1.in", "1.in")}), std::set<std::string>{});
    }
}

// Where the file system does not keep its word on the new file's deletion
// mark. A first check of the mark refused with an error that nothing
// expects leaves the volume's new files marked after their birth: every
// rewrite is done. A clear of the mark that is accepted and kept, where
// the file says so, is seen before the rename: each rewrite is reported,
// each original whole. Where nothing says so, the close deletes the file
// under the original's name: the one look after the close reports it. On
// a volume whose files are born marked, either is met once: the volume's
// later files are marked after their birth, a mark it takes off.
TEST(Windows, BirthMarkWhereTheFileSystemKeepsItsWord)
{
    SKIP_UNLESS_WINDOWS();
    if (!faults_reach_program())
        GTEST_SKIP() << "needs the Windows fault library";
    struct Case {
        const char* name;
        Inject fault;
        std::string err;
        std::string one, two;
    };
    const std::vector<Case> cases = {
        {"first check refused", {"unlink", ".", 1, EIO}, "", "one", "two"},
        {"clear kept, and said", {.call = "", .file = "", .keep_mark = "1"}, report(".1.in", ENOTSUP) + report(".2.in", ENOTSUP),
         "one tail", " two "},
        {"clear kept quietly", {.call = "", .file = "", .keep_mark = "quiet"}, lost_report(".1.in") + lost_report(".2.in"), "",
         ""},
        // A share's volume asks nothing: its first mark is the plain one.
        {"remote, no first check", {.call = "unlink", .file = ".", .nth = 1, .error = EIO, .remote = true},
         report(".1.in", EIO), "one tail", "two"},
        {"remote, clear kept quietly", {.call = "", .file = "", .keep_mark = "quiet", .remote = true},
         lost_report(".1.in") + lost_report(".2.in"), "", ""},
        // Born marked, as where the file system takes the mark's check, and
        // the first clear kept quietly: that file is lost, and the volume's
        // later files are marked after their birth, whose clear it keeps.
        {"born marked, first clear kept quietly", {.call = "", .file = "", .keep_mark = "born"}, lost_report(".1.in"),
         "", "two"},
        // The same, where the file says so: that original stays whole.
        {"born marked, first clear kept, and said", {.call = "", .file = "", .keep_mark = "born-said"},
         report(".1.in", ENOTSUP), "one tail", "two"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", "one tail"), symlink(".1.in", "1.in"), file("2.in", " two "),
                                            hardlink(".2.in", "2.in")};
        build(scratch, fixture);
        std::string injected;
        const Outcome r = run(scratch, c.fault, injected);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
        // An empty one or two: deleted under the original's name, and
        // reported, as it is all that can be done once the file system has
        // done it.
        for (const auto& [name, bytes] : {std::pair{"1.in", c.one}, std::pair{".2.in", c.two}}) {
            if (bytes.empty()) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.work() / name))) << name;
            } else {
                EXPECT_EQ(slurp(scratch.work() / name), bytes) << name;
            }
        }
        EXPECT_EQ(slurp(scratch.work() / "2.in"), " two ");
        std::vector<Entry> listed = fixture;
        EXPECT_EQ(strays(scratch.work(), listed), std::set<std::string>{});
    }
}

// The original's path cannot be looked up as the file system names it (a
// share with a folder the user cannot read, a volume the Mount Manager
// does not know): it is looked up as it was opened. Where that fails too,
// the index is reported with the lookup's own error, in the system's words
// (Wine's here), and the file is never cut in place, as it would be for a
// folder that takes no new file.
TEST(Windows, PathLookupFailureIsItsOwn)
{
    SKIP_UNLESS_WINDOWS();
    if (!faults_reach_program())
        GTEST_SKIP() << "needs the Windows fault library";
    struct Case {
        const char* name;
        Inject fault;
        std::string err, one;
    };
    // Each refusal is said in its own words: ERROR_INVALID_FUNCTION (1) too.
    const std::vector<Case> cases = {
        {"normalized refused", {"readlinkat", ".1.in", 1, EACCES}, "", "one"},
        {"access denied", {.call = "readlinkat", .file = ".1.in", .error = EACCES, .every = true},
         windows_report(".1.in", 5), "one tail"},
        {"invalid function", {.call = "readlinkat", .file = ".1.in", .error = ENOSYS, .every = true},
         windows_report(".1.in", 1), "one tail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", "one tail"), symlink(".1.in", "1.in")};
        build(scratch, fixture);
        std::string injected;
        const Outcome r = run(scratch, c.fault, injected);
        EXPECT_EQ(injected.substr(0, injected.find('\n') + 1), "readlinkat .1.in\n");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(slurp(scratch.work() / "1.in"), c.one);
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
}

} // namespace
} // namespace suite

namespace suite {
namespace {

// What hold.exe, run with `args` in the scratch directory, prints: another
// Windows program that writes into a file through its own handle.
std::string other_program(const Scratch& scratch, const std::vector<std::string>& args)
{
    std::string command = "cd '" + scratch.work().string() + "' && ";
    for (const auto& word : launcher())
        command += "'" + word + "' ";
    command += "'"s + TOKSTRIP_HOLD + "'";
    for (const auto& word : args)
        command += " '" + word + "'";
    FILE* f = popen((command + " 2>/dev/null").c_str(), "r");
    std::string said;
    char buf[256];
    for (std::size_t n; f && (n = fread(buf, 1, sizeof buf, f)) > 0;)
        said.append(buf, n);
    if (f)
        pclose(f);
    return said;
}

// Another program writes into the original of an in-place index while the
// run is held at a step: a same-size write, the same with LastWriteTime put
// back, an append. Made before the run holds the original, it is seen by the
// first look after the hold. From the moment the index is known to be in place until
// the rename, the run holds the original sharing no writing, so Windows
// refuses the other program's open: at the new file's flush, at the rename
// by POSIX semantics, and at the cut where the folder takes no new file.
// Where the volume takes only the plain rename (Wine's), the original is let
// go right before the last look, and a write made there is seen, in its
// size, its LastWriteTime or its ChangeTime: the index is reported, and the
// other program's bytes are the file's. Every name is checked: the bytes
// are the run's token, or the other program's, never a mix.
TEST(Windows, WritersAreKeptOutOfARewrite)
{
    SKIP_UNLESS_WINDOWS();
    if (!faults_reach_program())
        GTEST_SKIP() << "needs the Windows fault library";
    struct Moment {
        const char* name;
        Inject held;
        bool kept_out;
    };
    // The create is refused twice for the cut: with the right to take the
    // owner over, and without it. Every call struck is held, and the
    // writer comes at the first, the create, after which the run cuts.
    const std::vector<Moment> moments = {
        {"flush", {.call = "fsync", .file = "."}, true},
        {"rename", {.call = "rename", .file = "1.in"}, true},
        {"cut", {.call = "open,ftruncate", .file = ".,.1.in", .nths = "1:2,1", .errors = "13,0", .winerror = "5,0"}, true},
        {"last look", {.call = "stat", .file = "1.in", .nth = 3}, false},
        // Before the hold (the output's second open), a write is seen by the
        // first look after it: the carry's, or the cut's.
        {"before the hold", {.call = "open", .file = ".1.in", .nth = 2}, false},
        {"cut, before the hold",
         {.call = "open,open", .file = ".1.in,.", .nths = "2,1:2", .errors = "0,13", .winerror = "0,5"},
         false},
    };
    struct Writer {
        const char* name;
        std::vector<std::string> args;
        std::string wrote;
    };
    const std::string old = "hello world";
    const std::vector<Writer> writers = {
        {"same size", {"1.in", "write", "0", "ab cdefghij"}, "ab cdefghij"},
        {"time put back", {"1.in", "write-back", "0", "ab cdefghij"}, "ab cdefghij"},
        {"append", {"1.in", "append", " more"}, old + " more"},
    };
    for (const Moment& m : moments) {
        for (const Writer& w : writers) {
            SCOPED_TRACE(m.name + ", "s + w.name);
            Scratch scratch;
            const std::vector<Entry> fixture = {file("1.in", old), symlink(".1.in", "1.in"), file("2.in", "two")};
            build(scratch, fixture);
            Inject held = m.held;
            held.pause_ms = 60000;
            if (held.errors.empty())
                held.error = 0; // held, then let through
            held.release = (scratch.root() / "release").string();
            const pid_t pid = start(scratch, held);
            const fs::path log = scratch.root() / "fault.log";
            const std::string step =
                m.held.call.substr(0, m.held.call.find(',')) + " " + m.held.file.substr(0, m.held.file.find(',')) + "\n";
            for (int i = 0; i < 20000 && (!fs::exists(log) || slurp(log).find(step) == std::string::npos); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_NE(slurp(log).find(step), std::string::npos) << "the step was never reached: " << slurp(log);
            std::string said = other_program(scratch, w.args);
            std::erase(said, '\r');
            spit(held.release, "");
            const Outcome r = finish(scratch, pid);
            if (m.kept_out) {
                EXPECT_EQ(said, "refused 32\n"); // ERROR_SHARING_VIOLATION
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(slurp(scratch.work() / "1.in"), "hello");
            } else {
                EXPECT_EQ(said, "wrote\n");
                EXPECT_EQ(r.err, printed(message::changed, ".1.in"));
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(slurp(scratch.work() / "1.in"), w.wrote);
            }
            EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
            EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
        }
    }
}

// Attributes set on the original while its rewrite is under way (the
// hidden attribute, which Wine keeps in user.DOSATTRIB, set by another
// process) move its ChangeTime, and are carried again before the rename:
// the rewritten file has them, and nothing is reported. They are set with
// the run held at a call: its new file's flush, where the carry is made
// again at once; the last look at the name, which comes after that; and
// the second index's flush, on a volume that the first index showed to
// take only the plain rename, where the original is let go before the last
// look, and only the carry made again while it is held keeps the index.
TEST(Windows, AttributesChangedDuringTheRewriteAreCarriedAgain)
{
    SKIP_UNLESS_WINDOWS();
    if (!faults_reach_program())
        GTEST_SKIP() << "needs the Windows fault library";
    struct Case {
        const char* what;
        const char* call;
        const char* file;
        int nth;
        int files;
    };
    const Case cases[] = {
        {"the flush", "fsync", ".", 1, 1},
        {"the last look", "stat", "1.in", 2, 1},
        {"the second index's flush", "fsync", ".", 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        std::vector<Entry> fixture;
        for (int i = 1; i <= c.files; ++i) {
            fixture.push_back(file(std::to_string(i) + ".in", "hello world"));
            fixture.push_back(symlink(output_name(i), std::to_string(i) + ".in"));
        }
        build(scratch, fixture);
        const fs::path original = scratch.work() / (std::to_string(c.files) + ".in");
        if (setxattr(original.c_str(), "user.DOSATTRIB", "0x20", 4, 0) != 0)
            GTEST_SKIP() << "this file system keeps no user xattrs: " << std::strerror(errno);
        Inject held{.call = c.call, .file = c.file, .nth = c.nth, .error = 0, .pause_ms = 60000};
        held.release = (scratch.root() / "release").string();
        const pid_t pid = start(scratch, held);
        const fs::path log = scratch.root() / "fault.log";
        for (int i = 0; i < 20000 && !fs::exists(log); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(fs::exists(log)) << c.what << " was never reached";
        EXPECT_EQ(setxattr(original.c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
        spit(held.release, "");
        const Outcome r = finish(scratch, pid);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(slurp(original), "hello");
        const std::string now = carried(original);
        EXPECT_EQ(now.substr(0, now.find(' ')), "22") << now;
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
}

// A program that holds the original open for writing for the whole run
// keeps the run from holding it: refused as a sharing violation, waited out
// as a brief hold is, and then reported as in use. The file is untouched,
// no rename over it is tried, and the other indices are done.
TEST(Windows, WriterThatHoldsTheFileIsWaitedOutThenReported)
{
    SKIP_UNLESS_WINDOWS();
    Scratch scratch;
    const std::vector<Entry> fixture = {file("1.in", " held "), symlink(".1.in", "1.in"), file("2.in", "two")};
    build(scratch, fixture);
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, scratch.work().c_str());
    std::vector<std::string> argv = launcher();
    argv.push_back(TOKSTRIP_HOLD);
    argv.push_back("1.in");
    argv.push_back("writing");
    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t holder = -1;
    ASSERT_EQ(posix_spawnp(&holder, cargv[0], &actions, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    char said[5] = "";
    ASSERT_EQ(read(out[0], said, 4), 4) << "the holder did not start";
    ASSERT_EQ(std::string(said), "held");
    // Where the fault library reaches the program, it logs any rename that
    // is tried, and lets it go ahead: none may be, since the file was never
    // held.
    std::string renamed;
    const auto began = std::chrono::steady_clock::now();
    const Outcome r = faults_reach_program()
                          ? run(scratch, Inject{.call = "rename", .file = "1.in", .error = 0, .pause_ms = 1, .every = true},
                                renamed)
                          : run(scratch);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(renamed, "");
    close(in[1]);
    int status = 0;
    waitpid(holder, &status, 0);
    close(out[0]);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, in_use_report(".1.in"));
    // The brief holds' wait, about a second, was had.
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_EQ(slurp(scratch.work() / "1.in"), " held ");
    EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

} // namespace
} // namespace suite

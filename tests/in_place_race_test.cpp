// Races in place: an output name swapped by another user at each call of a
// run in turn, a file replaced by another run meanwhile, a name that leads
// elsewhere once the file is read, names moved while the run is held at a
// chosen call, a file saved over the original just before its exchange, a
// file that takes the original's inode number, and several runs at once in
// one directory. Nothing is redirected, cut or lost.
#include "in_place.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace suite {
namespace {

using in_place::long_old;
using in_place::short_old;

const std::string long_token = pattern(over_one_buffer);

struct Race {
    const char* name;
    Entry::Kind link;
    bool is_long;
    bool reversed = false; // the input's name is the symlink: 1.in -> .1.in
};

void PrintTo(const Race& c, std::ostream* os) { *os << c.name; }

const Race races[] = {
    {"hardlink_short", Entry::Hardlink, false},
    {"hardlink_long", Entry::Hardlink, true},
    {"symlink_short", Entry::Symlink, false},
    {"symlink_long", Entry::Symlink, true},
};

// Whether this file system trades two names in one step, as a run in place
// on Linux does last; where it cannot, the run falls back to a look and a
// rename, and a file saved between the two is lost.
bool exchanges(const fs::path& dir)
{
    spit(dir / "exchange.a", "a");
    spit(dir / "exchange.b", "b");
    const bool traded = ::renameat2(AT_FDCWD, (dir / "exchange.a").c_str(), AT_FDCWD, (dir / "exchange.b").c_str(),
                                    RENAME_EXCHANGE) == 0;
    fs::remove(dir / "exchange.a");
    fs::remove(dir / "exchange.b");
    return traded;
}

class Swapped : public testing::TestWithParam<Race> {};

const std::string swapped_report = printed(message::replaced, ".1.in");
// A swap that takes a hard-linked output's name off the file moves the
// file's change time: the Windows program, which compares it, may say the
// file changed.
const std::string changed_report = printed(message::changed, ".1.in");

// Another user, who owns the input and can write the directory, makes the
// output's name a symlink to a file of root's just before each call of the
// run in turn. The replacement must never reach that file: it keeps its
// inode, owner and mode, and its bytes. Only a swap made before the output
// is first opened leads the output there, as a shell's redirection would,
// and then the file gets the token and nothing else.
TEST_P(Swapped, OutputNameNeverRedirectsTheReplacement)
{
    SKIP_UNLESS_FAULTS_REACH();
    const Race& c = GetParam();
    const std::string token = c.is_long ? long_token : "short";
    const std::string old = "\n" + token + " tail\n";
    // What each swap left in the victim file, by the call it came before.
    std::vector<std::pair<std::string, std::string>> left;
    for (int nth = 1;; ++nth) {
        SCOPED_TRACE("swapped before call " + std::to_string(nth));
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", old), {c.link, ".1.in", "1.in"}};
        build(scratch, fixture);
        const fs::path victim = scratch.root() / "victim";
        spit(victim, "root's own");
        fs::permissions(victim, fs::perms(0600));
        fs::permissions(scratch.work() / "1.in", fs::perms(0666));
        if (geteuid() == 0) {
            ASSERT_EQ(chown((scratch.work() / "1.in").c_str(), 65534, 65534), 0);
        }
        struct stat before {};
        ASSERT_EQ(stat(victim.c_str(), &before), 0);

        std::string injected;
        const Outcome r = run(scratch, Inject{"any", "", nth, 0, 0, ".1.in", victim.string()}, injected);
        // Past index 1, nothing is left to swap. A run that no swap reached
        // is a whole run, and ends the sweep only as one: a run that never
        // started would end it early, at any call.
        if (injected.empty()) {
            EXPECT_EQ(r.status, 0) << "no call was reached, and the run failed: " << r.err;
            EXPECT_EQ(r.err, "");
        }
        if (injected.empty() || injected.find("2.in") != std::string::npos)
            break;

        struct stat after {};
        ASSERT_EQ(stat(victim.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "replaced after " << injected;
        EXPECT_EQ(after.st_uid, before.st_uid) << injected;
        EXPECT_EQ(after.st_mode, before.st_mode) << injected;
        left.emplace_back(injected, slurp(victim));
        EXPECT_TRUE(r.status == 0 || r.err == swapped_report || (windows && r.err == changed_report))
            << r.err << " after " << injected;
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
        EXPECT_EQ(strays(scratch.root(), {file("work", ""), file("stdout", ""), file("stderr", ""),
                                          file("victim", "")}),
                  std::set<std::string>{});
    }
    // The output is opened, following symlinks, at its last open; a swap
    // before that leads the output there.
    std::size_t last_open = 0;
    for (std::size_t k = 0; k < left.size(); ++k)
        if (left[k].first == "open .1.in\n")
            last_open = k;
    for (std::size_t k = 0; k < left.size(); ++k) {
        const auto& [call, bytes] = left[k];
        EXPECT_TRUE(bytes == "root's own" || (k <= last_open && bytes == token))
            << "the victim holds " << bytes.size() << " bytes after a swap before call " << k + 1 << ", " << call;
    }
    EXPECT_GT(left.size(), 8u) << "too few swaps";
    std::cout << "[ swaps    ] at each of " << left.size() << " calls\n";
}

INSTANTIATE_TEST_SUITE_P(Cases, Swapped, testing::ValuesIn(races),
                         [](const auto& info) { return std::string(info.param.name); });

class Replaced : public testing::TestWithParam<Race> {};

// Another process puts a new file in the file's place just before each
// call of the run in turn, as an editor saves or another run of tokstrip
// replaces. The new file is never cut or overwritten: the name ends with
// its bytes, a token of their own, and a run that finds the file changed
// under it says so. Only between the last look and the rename itself can
// the run still put its own file over it, where there is no exchange.
TEST_P(Replaced, ByAnotherProcessIsLeftWhole)
{
    SKIP_UNLESS_FAULTS_REACH();
    const Race& c = GetParam();
    const std::string token = c.is_long ? long_token : "short";
    const std::string old = "\n" + token + " tail\n";
    const std::string edited = "edited" + token;
    // A symlink's run replaces the file it leads to; a hard link's, the
    // output's own name.
    const std::string written = c.link == Entry::Symlink && !c.reversed ? "1.in" : ".1.in";
    // What each run left in the name, by the call the new file came before.
    struct Left {
        std::string call, bytes;
        bool refused;
    };
    std::vector<Left> left;
    std::size_t refused = 0;
    const bool exchanging = !windows && exchanges(Scratch().work());
    for (int nth = 1;; ++nth) {
        SCOPED_TRACE("replaced before call " + std::to_string(nth));
        Scratch scratch;
        const std::vector<Entry> fixture =
            c.reversed ? std::vector<Entry>{file(".1.in", old), symlink("1.in", ".1.in"), file("new", edited)}
                       : std::vector<Entry>{file("1.in", old), {c.link, ".1.in", "1.in"}, file("new", edited)};
        build(scratch, fixture);
        std::string injected;
        const std::string ready = std::string("=").append(scratch.work().string()).append("/new");
        const Outcome r = run(scratch, Inject{"any", "", nth, 0, 0, written, ready}, injected);
        // A run that no new file reached is a whole run, and ends the sweep
        // only as one: a run that never started would end it early.
        if (injected.empty()) {
            EXPECT_EQ(r.status, 0) << "no call was reached, and the run failed: " << r.err;
            EXPECT_EQ(r.err, "");
        }
        if (injected.empty() || injected.find("2.in") != std::string::npos)
            break;
        // Windows lets no process replace a file that the run holds open:
        // the name is left as it was, and the run goes on.
        const bool was_refused = windows && injected.find("\nrefused\n") != std::string::npos;
        refused += was_refused;
        left.push_back({injected.substr(0, injected.find('\n') + 1), slurp(scratch.work() / written), was_refused});
        if (c.link == Entry::Hardlink) {
            EXPECT_EQ(slurp(scratch.work() / "1.in"), old);
        }
        EXPECT_TRUE(r.status == 0 || r.err == swapped_report || (windows && r.err == changed_report))
            << r.err << " after " << injected;
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
    // A hard link's output replaced before it is opened is a separate
    // output from then on, and gets the token.
    std::size_t last_open = 0;
    for (std::size_t k = 0; k < left.size(); ++k)
        if (c.link == Entry::Hardlink && left[k].call == "open .1.in\n")
            last_open = k + 1;
    // On Windows the last look has a handle of its own: its close, and the
    // deletion mark taken off the new file, come between it and the rename.
    // It comes after the new file is flushed, or the window is the flush's
    // too: the window is measured from there.
    std::size_t flushed = left.size(), last_look = 0, renamed = 0;
    for (std::size_t k = 0; k < left.size(); ++k) {
        if (left[k].call == "fsync .\n" && flushed == left.size())
            flushed = k;
        if (left[k].call == "rename " + written + "\n")
            renamed = k;
    }
    for (std::size_t k = flushed; k < renamed; ++k)
        if (left[k].call == "stat " + written + "\n")
            last_look = k;
    if (windows) {
        EXPECT_LT(flushed, left.size()) << "the new file was never flushed";
        EXPECT_GT(last_look, flushed) << "no look at the name after the flush";
    }
    for (std::size_t k = 0; k < left.size(); ++k) {
        const auto& [call, got, was_refused] = left[k];
        const bool late = windows ? k > last_look && k <= renamed : !exchanging && call == "rename " + written + "\n";
        EXPECT_TRUE(was_refused || got == edited || ((k < last_open || late) && got == token))
            << written << " holds " << got.size() << " bytes after a new file before call " << k + 1 << ", " << call;
    }
    EXPECT_GT(left.size() - refused, 8u) << "too few swaps";
    std::cout << "[ replaced ] before each of " << left.size() << " calls, " << refused << " refused\n";
}

const Race replaced_races[] = {
    races[0], races[1], races[2], races[3], {"reversed_short", Entry::Symlink, false, true},
    {"reversed_long", Entry::Symlink, true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Replaced, testing::ValuesIn(replaced_races),
                         [](const auto& info) { return std::string(info.param.name); });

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
        EXPECT_EQ(r.err, printed(message::replaced, ".1.in"));
        EXPECT_EQ(seen, -1) << "a file was made in elsewhere/";
        EXPECT_EQ(slurp(scratch.work() / "elsewhere/victim"), "victim's");
        EXPECT_TRUE(slurp(scratch.work() / "1.in") == old);
    }
}

// A run held at chosen calls: the fault library logs each call, then pauses
// it. Once its line is in the log the program is stopped there, whatever
// the time, the other program plays its part, and the run goes on. A run
// that was not stopped inside the pause fails the test; it is never taken
// for a race that was met.
struct Act {
    // Poke writes `to` over the file's first bytes, in place; Chmod takes an
    // octal mode, Chown "uid:gid", Setfacl an entry for setfacl -m;
    // RemoveNew removes the run's new file's name, the one .tokstrip-* there.
    enum Kind { Rename, Remove, Create, Append, RemoveNew, Poke, Chmod, Chown, Setfacl } kind;
    std::string name = "", to = ""; // to: the new name of a rename (".tokstrip-*" too), or the bytes written
    bool keep_time = false;         // whether the write puts the file's times back, as touch -r does
};

// The name itself, or for ".tokstrip-*" the run's one file of that kind.
fs::path named(const fs::path& dir, const std::string& name)
{
    if (name != ".tokstrip-*")
        return dir / name;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".tokstrip-", 0) == 0)
            return e.path();
    return dir / name;
}

void act(const fs::path& dir, const Act& a)
{
    const fs::path at = named(dir, a.name);
    struct stat before {};
    if (a.keep_time) {
        ASSERT_EQ(::stat(at.c_str(), &before), 0) << a.name;
    }
    switch (a.kind) {
    case Act::Rename: ASSERT_EQ(::rename(at.c_str(), named(dir, a.to).c_str()), 0) << a.name; break;
    case Act::Remove: ASSERT_EQ(::unlink(at.c_str()), 0) << a.name; break;
    case Act::Create: spit(at, a.to); break;
    case Act::RemoveNew: {
        std::vector<fs::path> named;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind(".tokstrip-", 0) == 0)
                named.push_back(e.path());
        ASSERT_EQ(named.size(), 1u) << "the run's new file has no name of its own";
        ASSERT_EQ(::unlink(named.front().c_str()), 0) << named.front();
        break;
    }
    case Act::Append: {
        std::ofstream f(at, std::ios::binary | std::ios::app);
        f << a.to;
        ASSERT_TRUE(f.flush().good()) << a.name;
        break;
    }
    case Act::Poke: {
        const int fd = ::open(at.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << a.name;
        EXPECT_EQ(::pwrite(fd, a.to.data(), a.to.size(), 0), ssize_t(a.to.size())) << a.name;
        ::close(fd);
        break;
    }
    case Act::Chmod: ASSERT_EQ(::chmod(at.c_str(), mode_t(std::stoi(a.to, nullptr, 8))), 0) << a.name; break;
    case Act::Chown:
        ASSERT_EQ(::chown(at.c_str(), uid_t(std::stoi(a.to)), gid_t(std::stoi(a.to.substr(a.to.find(':') + 1)))), 0)
            << a.name;
        break;
    case Act::Setfacl:
        ASSERT_EQ(std::system(("setfacl -m " + a.to + " '" + at.string() + "'").c_str()), 0) << a.name;
        break;
    }
    if (a.keep_time) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times, 0), 0) << a.name;
    }
}

// Whether a process waits in an open that broke another's lease.
bool waits_on_a_lease(pid_t pid)
{
    return slurp("/proc/" + std::to_string(pid) + "/wchan") == "__break_lease";
}

// Does one held call's acts in a process of their own, as another program
// would, and returns it once it is done or waits on the run's lease: an
// open for writing waits there until the run lets the file go.
pid_t act_apart(const fs::path& dir, const std::vector<Act>& acts)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // In the directory itself, which stays when the run that led there
        // through /proc has ended.
        if (::chdir(dir.c_str()) != 0)
            _exit(2);
        for (const Act& a : acts)
            act(".", a);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    for (int status = 0; pid > 0 && !waits_on_a_lease(pid);) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other program's acts failed";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return pid;
}

// The program's process: pid itself, or its one child where a shell that
// stays runs it.
pid_t program_in(pid_t pid, bool in_shell)
{
    if (!in_shell)
        return pid;
    const std::string children = slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    return children.empty() ? -1 : std::stoi(children);
}

// Waits until a process that was sent SIGSTOP has stopped; false if it has
// ended instead.
bool stopped(pid_t pid)
{
    for (;;) {
        const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t paren = stat.rfind(')');
        if (paren == std::string::npos || stat[paren + 2] == 'Z' || stat[paren + 2] == 'X')
            return false;
        if (stat[paren + 2] == 'T')
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// Whether a stopped process is in a sleep: the fault library's pause.
bool sleeping(pid_t pid)
{
    const std::string now = slurp("/proc/" + std::to_string(pid) + "/syscall");
    // A kernel that does not say is taken at its word that the process stopped.
    if (now.empty())
        return true;
    long call = -1;
    std::istringstream(now) >> call;
#ifdef SYS_nanosleep
    if (call == SYS_nanosleep)
        return true;
#endif
    return call == SYS_clock_nanosleep;
}

// How many held calls' acts have waited on the run's lease.
int lease_waits = 0;

// Runs the program with `hold`, which pauses at each of its calls in turn,
// and at the kth pause does acts[k] in the program's working directory. A
// `signal` is sent at the first pause, before its acts. The acts that wait
// on the run's lease go on once it lets the file go, and are done before
// the run is judged, and before `done` is made, which a shell that stays
// may wait for.
Outcome run_held(const Scratch& scratch, Inject hold, const std::vector<std::vector<Act>>& acts,
                 std::vector<std::string> wrapper = {}, bool in_shell = false, int signal = 0,
                 const fs::path& done = {})
{
    std::vector<pid_t> waiting;
    hold.pause_ms = 2000;
    const pid_t pid = start(scratch, hold, std::move(wrapper));
    const fs::path log = scratch.root() / "fault.log";
    for (std::size_t k = 0; k < acts.size(); ++k) {
        const auto logged = [&] {
            const std::string lines = slurp(log);
            return std::size_t(std::count(lines.begin(), lines.end(), '\n'));
        };
        // A shell that stays says when the program has ended.
        const auto ran = [&] { return !done.empty() && fs::exists(done.string() + ".ran"); };
        while (logged() <= k && !ended(pid) && !ran())
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        const pid_t program = logged() > k ? program_in(pid, in_shell) : -1;
        if (program <= 0) {
            ADD_FAILURE() << "the run never came to held call " << k + 1 << " of " << hold.call << "; it logged "
                          << slurp(log);
            break;
        }
        // The line is logged just before the pause: a program stopped on
        // its way there goes on a little, and is stopped again.
        bool paused = false;
        while (send_signal(program, SIGSTOP) && stopped(program)) {
            paused = sleeping(program);
            if (paused || logged() > k + 1)
                break;
            send_signal(program, SIGCONT);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        EXPECT_TRUE(paused) << "the run went past held call " << k + 1 << " before it was stopped";
        // The working directory as the program sees it, in its own mount
        // namespace too.
        const fs::path dir = in_shell ? fs::path("/proc/" + std::to_string(program) + "/cwd") : scratch.work();
        if (k == 0 && signal != 0)
            send_signal(program, signal);
        if (const pid_t apart = act_apart(dir, acts[k]); apart > 0) {
            waiting.push_back(apart);
            ++lease_waits;
        }
        send_signal(program, SIGCONT);
    }
    for (const pid_t apart : waiting) {
        int status = 0;
        EXPECT_EQ(waitpid(apart, &status, 0), apart);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other program's acts failed";
    }
    if (!done.empty())
        spit(done, "");
    return finish(scratch, pid);
}

const std::string replaced_report = printed(message::replaced, ".1.in");
const std::string changed_by_another = printed(message::changed, ".1.in");
const std::string opened_by_another = printed(message::opened, ".1.in");
const std::string open_in_another = printed(message::busy, ".1.in");
const std::string opened_as_removed = printed(message::late, ".1.in");

struct Moved {
    const char* name;
    std::vector<Entry> fixture;
    Inject hold;
    std::vector<std::vector<Act>> acts; // at each held call in turn
    Outputs after;                      // each name's bytes when the run is done
    std::string err;                    // the run's report; status 1 when there is one
    bool exchange = false;              // whether only an exchange keeps the new file
    const char* gone = nullptr;         // a name that the run must leave missing
    // A file that the run leaves beside the name, and reports after `err`
    // by what it holds, as .tokstrip-<pid>; its bytes.
    std::optional<sys::leftover> left = std::nullopt;
    std::string left_bytes = "";
    int signal = 0; // a stop sent at the first hold, which the run ends on once it has reported
    // The status that the name `status_of` has after the run: its mode, and
    // owner where `uid` is not -1, and an entry its ACL has.
    const char* status_of = nullptr;
    int mode = 0, uid = -1;
    const char* acl = nullptr;
    // How another program holds the original open for writing from before
    // the run, and writes `held_bytes` through it once the run is done.
    enum Holder { none, descriptor, mapping } holder = none;
};

void PrintTo(const Moved& c, std::ostream* os) { *os << c.name; }

const std::string old_bytes = "\n\t old tail\n";

std::vector<Entry> pair(Entry::Kind link, std::vector<Entry> more = {})
{
    std::vector<Entry> fixture = {file("1.in", old_bytes), {link, ".1.in", "1.in"}};
    fixture.insert(fixture.end(), more.begin(), more.end());
    return fixture;
}

// Two datasets and a "current" link to one of them, which another program
// flips by rename; both names lead through it.
std::vector<Entry> datasets(std::string b = " beta tail\n")
{
    return {dir("A"),          file("A/f", " alpha tail\n"), dir("B"),         file("B/f", std::move(b)),
            symlink("cur", "A"), symlink("curA", "A"),         symlink("curB", "B"), symlink("1.in", "cur/f"),
            symlink(".1.in", "cur/f")};
}

const Moved moved[] = {
    // Read through one pair of hard links, written through another: the
    // second pair's file is not cut.
    {"hardlinked_pair_for_another",
     pair(Entry::Hardlink, {file("new", "precious"), hardlink("new1", "new"), hardlink("new2", "new")}),
     {.call = "read", .file = "1.in", .error = 0},
     {{{Act::Rename, "new1", "1.in"}, {Act::Rename, "new2", ".1.in"}}},
     {{"1.in", "precious"}, {".1.in", "precious"}, {"new", "precious"}},
     replaced_report},
    {"symlinked_pair_input_for_empty",
     pair(Entry::Symlink, {file("empty", "")}),
     {.call = "read", .file = "1.in", .error = 0},
     {{{Act::Rename, "empty", "1.in"}}},
     {{"1.in", ""}},
     replaced_report},
    // Flipped before the input is opened, the run reads and rewrites B.
    {"cur_flipped_before_the_input",
     datasets(),
     {.call = "open", .file = "1.in", .error = 0},
     {{{Act::Rename, "curB", "cur"}}},
     {{"A/f", " alpha tail\n"}, {"B/f", "beta"}},
     ""},
    {"cur_flipped_before_the_output",
     datasets(),
     {.call = "open", .file = ".1.in", .error = 0},
     {{{Act::Rename, "curB", "cur"}}},
     {{"A/f", " alpha tail\n"}, {"B/f", " beta tail\n"}},
     replaced_report},
    {"cur_flipped_before_the_output_to_an_empty_file",
     datasets(""),
     {.call = "open", .file = ".1.in", .error = 0},
     {{{Act::Rename, "curB", "cur"}}},
     {{"A/f", " alpha tail\n"}, {"B/f", ""}},
     replaced_report},
    // The input's name leads to the file read again at the second look,
    // but the output's does not.
    {"cur_flipped_and_back_before_the_second_look",
     datasets(),
     {.call = "open,stat", .file = ".1.in,1.in", .error = 0, .nths = "1,1"},
     {{{Act::Rename, "curB", "cur"}}, {{Act::Rename, "curA", "cur"}}},
     {{"A/f", " alpha tail\n"}, {"B/f", " beta tail\n"}},
     replaced_report},
    // Either name gone by the second look: where the output is another
    // file, with more than one link, or one that a symlink led to, it is
    // not written.
    {"input_removed_before_the_second_look",
     {file("1.in", old_bytes), file("theirs", "theirs"), hardlink(".1.in", "theirs")},
     {.call = "stat", .file = "1.in", .error = 0},
     {{{Act::Remove, "1.in"}}},
     {{".1.in", "theirs"}, {"theirs", "theirs"}},
     replaced_report},
    {"output_symlink_removed_before_the_second_look",
     {file("1.in", old_bytes), file("theirs", ""), symlink(".1.in", "theirs")},
     {.call = "stat", .file = ".1.in", .error = 0},
     {{{Act::Remove, ".1.in"}}},
     {{"1.in", old_bytes}, {"theirs", ""}},
     replaced_report},
    // The only copy, moved away as the input's symlink is followed, and
    // back before the output is opened: the input was missing, yet the
    // output is no empty file of its own.
    {"only_copy_away_and_back_around_the_input",
     {file(".1.in", old_bytes), symlink("1.in", ".1.in")},
     {.call = "open,open", .file = "1.in,.1.in", .error = 0, .nths = "2,1"},
     {{{Act::Rename, ".1.in", "away"}}, {{Act::Rename, "away", ".1.in"}}},
     {{".1.in", old_bytes}},
     replaced_report},
    // The same, and away again before the input's name is looked at once
    // more, which then finds it missing as it was: the output's name must
    // still lead to the file opened, which it does not.
    {"only_copy_away_back_and_away_again",
     {file(".1.in", old_bytes), symlink("1.in", ".1.in")},
     {.call = "open,open,stat", .file = "1.in,.1.in,1.in", .error = 0, .nths = "2,1,1"},
     {{{Act::Rename, ".1.in", "away"}}, {{Act::Rename, "away", ".1.in"}}, {{Act::Rename, ".1.in", "away"}}},
     {{"away", old_bytes}},
     replaced_report,
     false,
     ".1.in"},
    // An editor's save, a new file renamed over the original, just before
    // the exchange: it comes back whole.
    {"hardlink_saved_over_before_the_exchange",
     pair(Entry::Hardlink, {file("saved", "saved")}),
     {.call = "rename", .file = ".1.in", .error = 0},
     {{{Act::Rename, "saved", ".1.in"}}},
     {{"1.in", old_bytes}, {".1.in", "saved"}},
     replaced_report,
     true},
    {"symlink_saved_over_before_the_exchange",
     pair(Entry::Symlink, {file("saved", "saved")}),
     {.call = "rename", .file = "1.in", .error = 0},
     {{{Act::Rename, "saved", "1.in"}}},
     {{"1.in", "saved"}},
     replaced_report,
     true},
    // The original moved, and its name made a symlink to it, just before
    // the exchange: the symlink comes out, and is no original, though it
    // leads to one; it goes back, whole.
    {"symlink_made_a_symlink_to_the_original_before_the_exchange",
     pair(Entry::Symlink, {symlink("link", "moved")}),
     {.call = "rename", .file = "1.in", .error = 0},
     {{{Act::Rename, "1.in", "moved"}, {Act::Rename, "link", "1.in"}}},
     {{"1.in", old_bytes}, {"moved", old_bytes}},
     replaced_report,
     true,
     "link"},
    // The name gone just before the exchange: nothing takes its place.
    {"hardlink_removed_before_the_exchange",
     pair(Entry::Hardlink),
     {.call = "rename", .file = ".1.in", .error = 0},
     {{{Act::Remove, ".1.in"}}},
     {{"1.in", old_bytes}},
     replaced_report,
     false,
     ".1.in"},
    // The name that the original came out under, removed at the look right
    // after the exchange (the second at a name: the first is the
    // original's, before its new file is made): the token is in place, and
    // nothing is left to remove; but what came out was not seen, and may
    // have been a file saved over the original, so the index is reported.
    {"symlink_original_removed_after_the_exchange",
     pair(Entry::Symlink),
     {.call = "stat", .file = "", .nth = 2, .error = 0},
     {{{Act::RemoveNew}}},
     {{"1.in", "old"}},
     replaced_report,
     true},
    // So it was: a save over the original just before the exchange, then
    // the name it came out under removed.
    {"symlink_saved_over_and_removed_after_the_exchange",
     pair(Entry::Symlink, {file("saved", "saved")}),
     {.call = "rename,stat", .file = "1.in,*", .error = 0, .nths = "1,2"},
     {{{Act::Rename, "saved", "1.in"}}, {{Act::RemoveNew}}},
     {{"1.in", "old"}},
     replaced_report,
     true,
     "saved"},
    // The exchange refused, as some network and FUSE file systems do: the
    // last look and a plain rename follow, and a save before that look is
    // kept. One between the look and the rename is lost, the window the
    // man page states for such a file system; no test here makes it.
    {"hardlink_saved_over_before_a_refused_exchange",
     pair(Entry::Hardlink, {file("saved", "saved")}),
     {.call = "rename", .file = ".1.in", .error = EINVAL},
     {{{Act::Rename, "saved", ".1.in"}}},
     {{"1.in", old_bytes}, {".1.in", "saved"}},
     replaced_report},
    {"symlink_saved_over_before_a_refused_exchange",
     pair(Entry::Symlink, {file("saved", "saved")}),
     {.call = "rename", .file = "1.in", .error = EINVAL},
     {{{Act::Rename, "saved", "1.in"}}},
     {{"1.in", "saved"}},
     replaced_report},
    // The name gone by that last look: nothing takes its place, and the
    // index was replaced, not failed.
    {"hardlink_removed_before_a_refused_exchange",
     pair(Entry::Hardlink),
     {.call = "rename", .file = ".1.in", .error = EINVAL},
     {{{Act::Remove, ".1.in"}}},
     {{"1.in", old_bytes}},
     replaced_report,
     false,
     ".1.in"},
    // Where the exchange is refused, the last look before the plain rename
    // finds a write made in place just before it.
    {"hardlink_written_in_place_before_a_refused_exchange",
     pair(Entry::Hardlink),
     {.call = "rename", .file = ".1.in", .error = EINVAL},
     {{{Act::Create, ".1.in", "new data written in place\n"}}},
     {{"1.in", "new data written in place\n"}, {".1.in", "new data written in place\n"}},
     opened_by_another},
    {"symlink_written_in_place_before_a_refused_exchange",
     pair(Entry::Symlink),
     {.call = "rename", .file = "1.in", .error = EINVAL},
     {{{Act::Create, "1.in", "new data written in place\n"}}},
     {{"1.in", "new data written in place\n"}},
     opened_by_another},
    // Another program writes into the original, or appends to it, while the
    // new file is flushed, or just before the exchange: the original keeps
    // what was written, and the new file goes.
    {"symlink_written_in_place_at_the_flush",
     pair(Entry::Symlink),
     {.call = "fsync", .file = ".", .error = 0},
     {{{Act::Create, "1.in", "new data written in place\n"}}},
     {{"1.in", "new data written in place\n"}},
     opened_by_another},
    {"hardlink_appended_at_the_flush",
     pair(Entry::Hardlink),
     {.call = "fsync", .file = ".", .error = 0},
     {{{Act::Append, ".1.in", "line two\n"}}},
     {{"1.in", old_bytes + "line two\n"}, {".1.in", old_bytes + "line two\n"}},
     opened_by_another},
    {"symlink_written_in_place_before_the_exchange",
     pair(Entry::Symlink),
     {.call = "rename", .file = "1.in", .error = 0},
     {{{Act::Create, "1.in", "new data written in place\n"}}},
     {{"1.in", "new data written in place\n"}},
     opened_by_another,
     true},
    {"symlink_appended_before_the_exchange",
     pair(Entry::Symlink),
     {.call = "rename", .file = "1.in", .error = 0},
     {{{Act::Append, "1.in", "line two\n"}}},
     {{"1.in", old_bytes + "line two\n"}},
     opened_by_another,
     true},
    {"hardlink_written_in_place_before_the_exchange",
     pair(Entry::Hardlink),
     {.call = "rename", .file = ".1.in", .error = 0},
     {{{Act::Create, ".1.in", "new data written in place\n"}}},
     {{"1.in", "new data written in place\n"}, {".1.in", "new data written in place\n"}},
     opened_by_another,
     true},
    // A save before the exchange goes back; what comes out then is the
    // run's new file only if nobody has touched it. Anything else is left
    // named, never removed: an append to the new file while it had the
    // name, a second save, or an editor's save that keeps a backup.
    {"symlink_saved_then_appended_before_the_trade_back",
     pair(Entry::Symlink, {file("saved", "saved")}),
     {.call = "renameat2", .file = "1.in", .error = 0, .nths = "1,2"},
     {{{Act::Rename, "saved", "1.in"}}, {{Act::Append, "1.in", "line two\n"}}},
     {{"1.in", "saved"}},
     replaced_report,
     true,
     nullptr,
     sys::leftover::written,
     "oldline two\n"},
    // The same with a stop at the first hold: the stop waits until the file
    // left is reported, and then ends the run.
    {"symlink_saved_then_appended_before_the_trade_back_with_a_stop",
     pair(Entry::Symlink, {file("saved", "saved")}),
     {.call = "renameat2", .file = "1.in", .error = 0, .nths = "1,2"},
     {{{Act::Rename, "saved", "1.in"}}, {{Act::Append, "1.in", "line two\n"}}},
     {{"1.in", "saved"}},
     replaced_report,
     true,
     nullptr,
     sys::leftover::written,
     "oldline two\n",
     SIGTERM},
    {"symlink_saved_twice_around_the_exchange",
     pair(Entry::Symlink, {file("one", "saved one"), file("two", "saved two")}),
     {.call = "renameat2", .file = "1.in", .error = 0, .nths = "1,2"},
     {{{Act::Rename, "one", "1.in"}}, {{Act::Rename, "two", "1.in"}}},
     {{"1.in", "saved one"}},
     replaced_report,
     true,
     nullptr,
     sys::leftover::theirs,
     "saved two"},
    // What no call can keep: a file that another program moves to the new
    // file's name once the original is there, checked, is removed with that
    // name, as CAVEATS says (no call removes a name only if it still holds
    // a given file). The token stands, and the run cannot tell.
    {"symlink_saved_at_the_new_files_name_as_the_original_is_removed_is_lost",
     pair(Entry::Symlink, {file("saved", "saved")}),
     {.call = "unlink", .file = "", .error = 0},
     {{{Act::Rename, "saved", ".tokstrip-*"}}},
     {{"1.in", "old"}},
     "",
     true,
     "saved"},
    {"symlink_saved_with_a_backup_before_the_trade_back",
     pair(Entry::Symlink, {file("one", "saved one")}),
     {.call = "renameat2", .file = "1.in", .error = 0, .nths = "1,2"},
     {{{Act::Rename, "one", "1.in"}}, {{Act::Rename, "1.in", "1.in~"}, {Act::Create, "1.in", "saved two"}}},
     {{"1.in", "saved one"}, {"1.in~", "old"}},
     replaced_report,
     true,
     nullptr,
     sys::leftover::theirs,
     "saved two"},
    // A look that fails removes nothing: the names go back, and the look's
    // error is reported. The third look at a name is the second at the new
    // file's: the first is the original's, before its new file is made.
    // The look right after the exchange fails: what came out, here a save,
    // is not removed unlooked at, but traded back.
    {"symlink_saved_then_the_first_look_fails",
     pair(Entry::Symlink, {file("saved", "saved")}),
     {.call = "renameat2,stat", .file = "1.in,*", .nths = "1,2", .errors = "0,5"},
     {{{Act::Rename, "saved", "1.in"}}, {}},
     {{"1.in", "saved"}},
     report(".1.in", EIO),
     true},
    {"symlink_saved_then_the_look_fails",
     pair(Entry::Symlink, {file("saved", "saved")}),
     {.call = "renameat2,stat", .file = "1.in,*", .nths = "1,3", .errors = "0,5"},
     {{{Act::Rename, "saved", "1.in"}}, {}},
     {{"1.in", "saved"}},
     report(".1.in", EIO),
     true,
     nullptr,
     sys::leftover::unknown,
     "old"},
};

class NamesMoved : public testing::TestWithParam<Moved> {};

void judge(const Moved& c, const Outcome& r, const fs::path& dir, const std::vector<Entry>& fixture);

// What a shell command prints on stdout.
std::string command_output(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Another program moves names while the run is held at one of its calls:
// no file but the one read is cut or replaced, and the run says the index
// was replaced, with nothing left beside it.
TEST_P(NamesMoved, NoFileButTheOneReadIsCutOrReplaced)
{
    SKIP_UNLESS_FAULTS_REACH();
    const Moved& c = GetParam();
    // The hold itself would do under Wine, but not the check that the
    // program was stopped in the pause: the fault library's sleep there is
    // Windows's, no Linux sleep.
    if (windows)
        GTEST_SKIP() << (c.hold.call == "rename"s
                             ? "the Windows program has no exchange: a save just before its rename is the window the man page states"
                             : "the hold stops the program in the fault library's sleep, which under Wine is no Linux sleep to see");
    Scratch scratch;
    build(scratch, c.fixture);
    if (c.exchange && !exchanges(scratch.work()))
        GTEST_SKIP() << scratch.work() << "'s file system trades no names in one step";
    const Outcome r = run_held(scratch, c.hold, c.acts, {}, false, c.signal);
    judge(c, r, scratch.work(), c.fixture);
}

// Every name, and every file the run left: each name's bytes, what is left
// beside them and named, and the report.
void judge(const Moved& c, const Outcome& r, const fs::path& dir, const std::vector<Entry>& fixture)
{
    EXPECT_EQ(r.status, c.signal ? 128 + c.signal : c.err.empty() && !c.left ? 0 : 1);
    for (const auto& [name, bytes] : c.after)
        EXPECT_EQ(slurp(dir / name), bytes) << name;
    if (c.gone) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.gone))) << c.gone;
    }
    if (c.status_of) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / c.status_of).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode_t(c.mode)) << c.status_of;
        if (c.uid != -1) {
            EXPECT_EQ(st.st_uid, uid_t(c.uid)) << c.status_of;
        }
        if (c.acl) {
            EXPECT_EQ(command_output("getfacl -cn '" + (dir / c.status_of).string() + "'").find(c.acl) !=
                          std::string::npos,
                      true)
                << c.status_of << " has no ACL entry " << c.acl;
        }
    }
    // Nothing is left beside the files but the names that the other
    // program gave them, and what the run names.
    std::set<std::string> left = strays(dir, fixture);
    for (const auto& [name, bytes] : c.after)
        left.erase(name);
    if (!c.left) {
        EXPECT_EQ(left, std::set<std::string>{});
        EXPECT_EQ(r.err, c.err);
        return;
    }
    ASSERT_EQ(left.size(), 1u);
    const std::string aside = *left.begin();
    EXPECT_EQ(aside.rfind(".tokstrip-", 0), 0u) << aside;
    EXPECT_EQ(slurp(dir / aside), c.left_bytes);
    EXPECT_EQ(r.err, c.err + left_report(*c.left, ".1.in", aside));
}

INSTANTIATE_TEST_SUITE_P(Cases, NamesMoved, testing::ValuesIn(moved),
                         [](const auto& info) { return std::string(info.param.name); });

// A lease that cannot be had, as the fault library refuses it: EACCES for a
// user who does not own the file, EINVAL where the file system keeps none.
// The nths are the original's lease and the new file's.
Inject without_lease(const std::string& call, const std::string& file, const std::string& nth, int error = EACCES)
{
    return {.call = "lease," + call, .file = "*," + (file.empty() ? "*" : file), .nths = "1:2," + nth,
            .errors = std::to_string(error) + ",0"};
}

// Another program writes into the original while the run is held: a
// same-size write, one that puts the times back, a truncate and rewrite,
// a write into the new file at the trade-back, a chmod, a setfacl or a
// chown, or an open just as the original is removed. Its open waits on the
// run's lease: the run gives the file back and lets it go, and the write
// lands in the original at its name, or in a file that a line names. Where
// no lease can be had, the looks see what moves the change time, and a
// write after the last look is lost, as CAVEATS says.
const Moved kept_out[] = {
    // Before the lease is taken, a write whose times were put back moves
    // the change time alone, which the look right after the lease sees.
    {"symlink_same_size_write_with_the_times_put_back_as_the_lease_is_taken",
     pair(Entry::Symlink),
     {.call = "lease", .file = "", .error = 0},
     {{{Act::Poke, "1.in", "\n\t new", true}}},
     {{"1.in", "\n\t new tail\n"}},
     changed_by_another},
    {"symlink_same_size_write_at_the_flush",
     pair(Entry::Symlink),
     {.call = "fsync", .file = ".", .error = 0},
     {{{Act::Poke, "1.in", "\n\t new"}}},
     {{"1.in", "\n\t new tail\n"}},
     opened_by_another},
    {"symlink_same_size_write_with_the_times_put_back_at_the_flush",
     pair(Entry::Symlink),
     {.call = "fsync", .file = ".", .error = 0},
     {{{Act::Poke, "1.in", "\n\t new", true}}},
     {{"1.in", "\n\t new tail\n"}},
     opened_by_another},
    {"hardlink_same_size_write_with_the_times_put_back_at_the_exchange",
     pair(Entry::Hardlink),
     {.call = "rename", .file = ".1.in", .error = 0},
     {{{Act::Poke, ".1.in", "\n\t new", true}}},
     {{"1.in", "\n\t new tail\n"}, {".1.in", "\n\t new tail\n"}},
     opened_by_another,
     true},
    {"symlink_truncated_and_rewritten_with_the_times_put_back_at_the_exchange",
     pair(Entry::Symlink),
     {.call = "rename", .file = "1.in", .error = 0},
     {{{Act::Create, "1.in", "\n\t new tail\n", true}}},
     {{"1.in", "\n\t new tail\n"}},
     opened_by_another,
     true},
    {"symlink_saved_then_written_with_the_times_put_back_at_the_trade_back",
     pair(Entry::Symlink, {file("saved", "saved")}),
     {.call = "renameat2", .file = "1.in", .error = 0, .nths = "1,2"},
     {{{Act::Rename, "saved", "1.in"}}, {{Act::Poke, "1.in", "OLD", true}}},
     {{"1.in", "saved"}},
     replaced_report,
     true,
     nullptr,
     sys::leftover::written,
     "OLD"},
    {"symlink_opened_for_writing_as_it_is_removed",
     pair(Entry::Symlink),
     {.call = "unlink", .file = "", .error = 0},
     {{{Act::Append, ".tokstrip-*", "lost\n"}}},
     {{"1.in", "old"}},
     opened_as_removed,
     true},
    // The token has the name all the same: its directory is flushed, here
    // in vain, and that is said too.
    {"symlink_opened_for_writing_as_it_is_removed_and_its_directory_flushed",
     pair(Entry::Symlink),
     {.call = "unlink,fsync", .file = "*,.", .nths = "1,2", .errors = "0,5"},
     {{{Act::Append, ".tokstrip-*", "lost\n"}}, {}},
     {{"1.in", "old"}},
     opened_as_removed + unflushed_report(".", EIO),
     true},
    {"symlink_chmod_at_the_exchange",
     pair(Entry::Symlink),
     {.call = "rename", .file = "1.in", .error = 0},
     {{{Act::Chmod, "1.in", "600"}}},
     {{"1.in", "old"}},
     "",
     true,
     nullptr, std::nullopt, "", 0, "1.in", 0600},
    // Where the file system refuses to trade names, a chmod made as the
    // exchange is tried reaches the new file before the plain rename.
    {"symlink_chmod_as_the_exchange_is_refused",
     pair(Entry::Symlink),
     {.call = "rename", .file = "1.in", .error = EINVAL},
     {{{Act::Chmod, "1.in", "600"}}},
     {{"1.in", "old"}},
     "",
     true,
     nullptr, std::nullopt, "", 0, "1.in", 0600},
    // A write that opens the original as the exchange is refused waits on
    // the lease, which the look before the plain rename finds broken: the
    // run gives way before the rename.
    {"symlink_appended_as_the_exchange_is_refused",
     pair(Entry::Symlink),
     {.call = "rename", .file = "1.in", .error = EINVAL},
     {{{Act::Append, "1.in", "more\n"}}},
     {{"1.in", old_bytes + "more\n"}},
     opened_by_another,
     true},
    // An open for writing that found the original by its name after the
    // last look before the plain rename waits on the lease, and writes into
    // the file that the rename took the name from: the run says so.
    {"symlink_opened_for_writing_as_it_is_renamed_over",
     pair(Entry::Symlink),
     {.call = "renameat2,rename", .file = "1.in,1.in", .nths = "1,1", .errors = "22,0"},
     {{}, {{Act::Append, "1.in", "lost\n"}}},
     {{"1.in", "old"}},
     opened_as_removed},
    {"hardlink_setfacl_at_the_exchange",
     pair(Entry::Hardlink),
     {.call = "rename", .file = ".1.in", .error = 0},
     {{{Act::Setfacl, ".1.in", "u:65534:r"}}},
     {{".1.in", "old"}},
     "",
     true,
     nullptr, std::nullopt, "", 0, ".1.in", 0644, -1, "user:65534:r--"},
    {"symlink_chown_at_the_exchange",
     pair(Entry::Symlink),
     {.call = "rename", .file = "1.in", .error = 0},
     {{{Act::Chown, "1.in", "65534:65534"}}},
     {{"1.in", "old"}},
     "",
     true,
     nullptr, std::nullopt, "", 0, "1.in", 0644, 65534},
    // No lease to be had: a write whose times were put back still moves
    // the change time, as the lease is refused (before the first look) or
    // at the flush.
    {"symlink_without_a_lease_same_size_write_with_the_times_put_back_as_the_lease_is_refused",
     pair(Entry::Symlink),
     {.call = "lease", .file = "", .nths = "1", .errors = "13"},
     {{{Act::Poke, "1.in", "\n\t new", true}}},
     {{"1.in", "\n\t new tail\n"}},
     changed_by_another},
    {"symlink_without_a_lease_same_size_write_with_the_times_put_back_at_the_flush",
     pair(Entry::Symlink),
     without_lease("fsync", ".", "1"),
     {{}, {{Act::Poke, "1.in", "\n\t new", true}}, {}},
     {{"1.in", "\n\t new tail\n"}},
     changed_by_another},
    // After the exchange the original's change time has moved with it, and
    // the look there sees a write by its size or its write time.
    {"symlink_without_a_lease_appended_at_the_exchange",
     pair(Entry::Symlink),
     without_lease("rename", "1.in", "1", EINVAL),
     {{}, {}, {{Act::Append, "1.in", "more\n"}}},
     {{"1.in", old_bytes + "more\n"}},
     changed_by_another,
     true},
    // Where the file system refuses to trade names, the look right before
    // the plain rename sees a write whose times were put back, made as the
    // exchange was tried, by the change time that it moved.
    {"symlink_without_a_lease_same_size_write_with_the_times_put_back_as_the_exchange_is_refused",
     pair(Entry::Symlink),
     {.call = "lease,rename", .file = "*,1.in", .nths = "1:2,1", .errors = "13,22"},
     {{}, {}, {{Act::Poke, "1.in", "\n\t new", true}}},
     {{"1.in", "\n\t new tail\n"}},
     changed_by_another},
    // What no look can keep: a write after the last one, at the exchange,
    // which moves the change time itself, or as the original is removed, is
    // lost, and the run cannot tell. Through a hard link, the other name
    // keeps the write, and the output gets the token read before it.
    {"hardlink_without_a_lease_same_size_write_with_the_times_put_back_at_the_exchange_is_missed",
     pair(Entry::Hardlink),
     without_lease("rename", ".1.in", "1", EINVAL),
     {{}, {}, {{Act::Poke, ".1.in", "\n\t new", true}}},
     {{"1.in", "\n\t new tail\n"}, {".1.in", "old"}},
     "",
     true},
    {"symlink_without_a_lease_write_as_it_is_removed_is_lost",
     pair(Entry::Symlink),
     without_lease("unlink", "", "1", ENOLCK),
     {{}, {}, {{Act::Append, ".tokstrip-*", "lost\n"}}},
     {{"1.in", "old"}},
     "",
     true},
};

struct Place {
    const char* name;
    const char* mount; // how the place is mounted, at MNT, from the image IMG
    const char* make;  // how its image is made, or nullptr
};

void PrintTo(const Place& p, std::ostream* os) { *os << p.name; }

// tmpfs, whose times tick in nanoseconds, and ext2 with 128-byte inodes,
// whose times tick once a second.
const Place places[] = {
    {"tmpfs", "mount -t tmpfs tokstrip MNT", nullptr},
    {"ext2_with_128_byte_inodes", "mount -o loop IMG MNT", "mkfs.ext2 -q -F -I 128 IMG"},
};

class WritersKeptOut : public testing::TestWithParam<std::tuple<Moved, Place>> {};

// Each row on a file system of its own, mounted in a mount namespace of the
// run's own: the shell there copies the fixture in, runs the program, waits
// until the other program is done, and copies what is left out to after/.
TEST_P(WritersKeptOut, TheirBytesAreAtTheirNameOrNamed)
{
    SKIP_UNLESS_FAULTS_REACH();
    const auto& [c, place] = GetParam();
    if (windows)
        GTEST_SKIP() << "leases are Linux's: the Windows program keeps writers out by its handle's sharing";
    if (geteuid() != 0)
        GTEST_SKIP() << "a tmpfs or a loop-mounted ext2 image needs root";
    if (place.make && !fs::exists("/dev/loop-control"))
        GTEST_SKIP() << "no loop devices: /dev/loop-control is missing";
    if (c.acl && std::system("command -v setfacl >/dev/null && command -v getfacl >/dev/null") != 0)
        GTEST_SKIP() << "no setfacl or getfacl (acl)";
    // The fixture is copied in just before the run: a write made as the run
    // starts falls in the copy's second on ext2's one-second clock, which
    // no look can see, as CAVEATS says.
    if (place.make && std::string(c.name).find("as_the_lease_is_") != std::string::npos)
        GTEST_SKIP() << "a write within the second of the last change is what no look on ext2 can see";
    Scratch scratch;
    build(scratch, c.fixture);
    const fs::path image = scratch.root() / "image", mnt = scratch.root() / "mnt", after = scratch.root() / "after",
                   done = scratch.root() / "done";
    fs::create_directory(mnt);
    if (place.make) {
        std::ofstream(image, std::ios::binary).flush();
        fs::resize_file(image, 8 << 20);
        if (std::system(("PATH=$PATH:/sbin:/usr/sbin " + with(place.make, "IMG", image.string()) + " 2>/dev/null")
                            .c_str()) != 0)
            GTEST_SKIP() << "no image made by " << place.make;
    }
    const std::string mount = with(with(place.mount, "IMG", image.string()), "MNT", mnt.string());
    if (std::system(("unshare -m sh -c '" + mount + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no " << mount << " in a mount namespace of its own";
    const std::string script = "faults=$LD_PRELOAD; unset LD_PRELOAD; " + mount + " && cp -a " +
                               scratch.work().string() + "/. " + mnt.string() + " && cd " + mnt.string() +
                               " || exit 125; LD_PRELOAD=$faults \"$0\" \"$@\"; s=$?; : >" + done.string() +
                               ".ran; while [ ! -e " +
                               done.string() + " ]; do sleep 0.01; done; cp -a . " + after.string() + "; exit $s";
    lease_waits = 0;
    const Outcome r = run_held(scratch, c.hold, c.acts, {"unshare", "-m", "sh", "-c", script}, true, 0, done);
    ASSERT_NE(r.status, 125) << "the file system could not be set up: " << r.err;
    // A write waits on the lease that the run holds until it lets the file
    // go; none is held where none can be had.
    bool writes = false;
    for (const auto& held : c.acts)
        for (const Act& a : held)
            writes = writes || a.kind == Act::Create || a.kind == Act::Append || a.kind == Act::Poke;
    const bool leased = c.hold.call.rfind("lease", 0) != 0;
    EXPECT_EQ(lease_waits, writes && leased ? 1 : 0) << "the other program's writes waited on no lease, or did";
    std::vector<Entry> fixture = c.fixture;
    if (place.make)
        fixture.push_back(dir("lost+found"));
    judge(c, r, after, fixture);
}

INSTANTIATE_TEST_SUITE_P(Cases, WritersKeptOut, testing::Combine(testing::ValuesIn(kept_out), testing::ValuesIn(places)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_on_" + std::get<1>(info.param).name;
                         });

// As a user who does not own the file, and so can have no lease on it:
// the run looks instead, and sees a write before its last look, or one
// whose times were put back, by the change time that it moved.
const Moved not_owned[] = {
    {"symlink_appended_at_the_flush",
     pair(Entry::Symlink),
     {.call = "fsync", .file = ".", .error = 0},
     {{{Act::Append, "1.in", "line two\n"}}},
     {{"1.in", old_bytes + "line two\n"}},
     changed_by_another},
    {"hardlink_same_size_write_with_the_times_put_back_at_the_flush",
     pair(Entry::Hardlink),
     {.call = "fsync", .file = ".", .error = 0},
     {{{Act::Poke, ".1.in", "\n\t new", true}}},
     {{"1.in", "\n\t new tail\n"}, {".1.in", "\n\t new tail\n"}},
     changed_by_another},
};

class NotOwned : public testing::TestWithParam<Moved> {};

TEST_P(NotOwned, LooksSeeWhatMovesTheTimes)
{
    SKIP_UNLESS_FAULTS_REACH();
    if (windows)
        GTEST_SKIP() << "leases are Linux's";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run as a user who does not own the file";
    const struct passwd* nobody = getpwnam("nobody");
    if (!nobody || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "no user nobody or no setpriv to drop to";
    const Moved& c = GetParam();
    Scratch scratch;
    build(scratch, c.fixture);
    // Root's file, which anyone may write, in a directory that anyone may;
    // its group is nobody's, which the new file can be given.
    ASSERT_EQ(::chown((scratch.work() / "1.in").c_str(), 0, nobody->pw_gid), 0);
    fs::permissions(scratch.work() / "1.in", fs::perms(0666));
    fs::permissions(scratch.work(), fs::perms(0777));
    fs::permissions(scratch.root(), fs::perms(0777));
    std::vector<std::string> wrapper = {"/usr/bin/env", "-u", "LD_PRELOAD", "/usr/bin/setpriv",
                                        "--reuid=" + std::to_string(nobody->pw_uid),
                                        "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--",
                                        "/usr/bin/env", "LD_PRELOAD="s + TOKSTRIP_FAULT};
    const Outcome r = run_held(scratch, c.hold, c.acts, wrapper);
    fs::permissions(scratch.work(), fs::perms(0755));
    judge(c, r, scratch.work(), c.fixture);
}

INSTANTIATE_TEST_SUITE_P(Cases, NotOwned, testing::ValuesIn(not_owned),
                         [](const auto& info) { return std::string(info.param.name); });

// A long copy gives way to a writer at once: held at its second read, the
// run, whose token spans four buffers, reads no more once another program
// opens the file for writing, and lets it go, before any flush of the new
// file that the writer would wait for.
TEST(InPlace, LongCopyGivesWayToAWriter)
{
    SKIP_UNLESS_FAULTS_REACH();
    if (windows)
        GTEST_SKIP() << "leases are Linux's";
    Scratch scratch;
    const std::string token = pattern(4 * buffer::size + 7);
    const std::vector<Entry> fixture = {file("1.in", token + " tail\n"), symlink(".1.in", "1.in")};
    build(scratch, fixture);
    // The fourth read and the new file's flush are held too: reached, each
    // shows in the log, and the flush fails the run.
    const Outcome r = run_held(scratch, {.call = "read,fsync", .file = "1.in,.", .nths = "2:4,1", .errors = "0,5"},
                               {{{Act::Append, "1.in", "theirs\n"}}});
    EXPECT_EQ(slurp(scratch.root() / "fault.log"), "read 1.in\n") << "the copy went on";
    EXPECT_EQ(r.err, opened_by_another);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(slurp(scratch.work() / "1.in") == token + " tail\ntheirs\n");
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

// A writer that opens the original as the new file is flushed is seen at
// the last look, and the names are never traded: an exchange, were it
// reached, would fail here, and show in the fault library's log.
TEST(InPlace, WriterAtTheFlushKeepsTheNamesFromBeingTraded)
{
    SKIP_UNLESS_FAULTS_REACH();
    if (windows)
        GTEST_SKIP() << "leases are Linux's";
    Scratch scratch;
    const std::vector<Entry> fixture = pair(Entry::Symlink);
    build(scratch, fixture);
    const Outcome r =
        run_held(scratch, {.call = "fsync,renameat2", .file = ".,1.in", .nths = "1,1", .errors = "0,5"},
                 {{{Act::Poke, "1.in", "\n\t new", true}}});
    EXPECT_EQ(slurp(scratch.root() / "fault.log"), "fsync .\n") << "the names were traded";
    EXPECT_EQ(r.err, opened_by_another);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(scratch.work() / "1.in"), "\n\t new tail\n");
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

struct Holder {
    const char* name;
    Entry::Kind link;
    Moved::Holder how;
};

void PrintTo(const Holder& c, std::ostream* os) { *os << c.name; }

const Holder holders[] = {
    {"symlink_descriptor", Entry::Symlink, Moved::descriptor},
    {"hardlink_descriptor", Entry::Hardlink, Moved::descriptor},
    {"symlink_shared_mapping", Entry::Symlink, Moved::mapping},
    {"hardlink_shared_mapping", Entry::Hardlink, Moved::mapping},
};

class WriterHoldsTheFile : public testing::TestWithParam<Holder> {};

// Another program has the original open for writing for the whole run,
// through a descriptor opened for appending, or a shared mapping whose
// page it dirtied before the run: the index is refused at once, the file
// untouched, and what that program writes afterwards is at its name.
TEST_P(WriterHoldsTheFile, IsRefusedAtOnce)
{
    if (windows)
        GTEST_SKIP() << "leases are Linux's";
    const Holder& c = GetParam();
    Scratch scratch;
    const std::vector<Entry> fixture = pair(c.link, {file("2.in", " two\n")});
    build(scratch, fixture);
    const fs::path original = scratch.work() / "1.in";
    const int fd = ::open(original.c_str(), c.how == Moved::mapping ? O_RDWR : O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    char* page = nullptr;
    if (c.how == Moved::mapping) {
        void* at = ::mmap(nullptr, old_bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(at, MAP_FAILED);
        page = static_cast<char*>(at);
        page[0] = '\n'; // dirtied, and as it was
        ::close(fd);
    }
    const Outcome r = run(scratch, {}, {});
    std::string theirs = old_bytes;
    if (page) {
        page[3] = 'O';
        theirs[3] = 'O';
        EXPECT_EQ(::msync(page, old_bytes.size(), MS_SYNC), 0);
        ::munmap(page, old_bytes.size());
    } else {
        EXPECT_EQ(::write(fd, "theirs\n", 7), 7);
        theirs += "theirs\n";
        ::close(fd);
    }
    EXPECT_EQ(r.err, open_in_another);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(original), theirs);
    EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, WriterHoldsTheFile, testing::ValuesIn(holders),
                         [](const auto& info) { return std::string(info.param.name); });

struct Cut {
    const char* name;
    Inject hold;
    std::vector<std::vector<Act>> acts;
    std::string after, err;
};

void PrintTo(const Cut& c, std::ostream* os) { *os << c.name; }

// The output's first fstat tells it apart from the input; the second is the
// look right before the cut. Without a lease, the fault library refuses the
// read lease and the cut's write lease first.
const Cut cuts[] = {
    {"written_at_the_look", {.call = "fstat", .file = ".1.in", .nth = 2, .error = 0},
     {{{Act::Create, "1.in", "replacement words\n"}}}, "replacement words\n", opened_by_another},
    {"appended_at_the_look", {.call = "fstat", .file = ".1.in", .nth = 2, .error = 0},
     {{{Act::Append, "1.in", "more\n"}}}, "tokX tail\nmore\n", opened_by_another},
    // The cut's write lease is refused where any other process has the
    // file open (the leases are the read lease, its release, and this one).
    {"open_elsewhere_as_the_cut_takes_its_lease", {.call = "lease", .file = "", .nths = "3", .errors = "11"},
     {{}}, "tokX tail\n", open_in_another},
    {"without_a_lease_appended_at_the_look", without_lease("fstat", ".1.in", "2"),
     {{}, {}, {{Act::Append, "1.in", "more\n"}}}, "tokX tail\nmore\n", changed_by_another},
    {"without_a_lease_same_size_write_with_the_times_put_back_at_the_look", without_lease("fstat", ".1.in", "2"),
     {{}, {}, {{Act::Poke, "1.in", "tokY", true}}}, "tokY tail\n", changed_by_another},
};

class CutInPlace : public testing::TestWithParam<Cut> {};

// In a directory that takes no new file (mode 0500), a file whose token
// begins it is cut to the token. The owner writes into it, or appends to
// it, just before the cut, at the run's last look at it: its open waits on
// the cut's write lease, or where none can be had the look sees it move.
// The cut is not made, the index is reported, and the file keeps what was
// written.
TEST_P(CutInPlace, FileWrittenJustBeforeItsCutIsKept)
{
    SKIP_UNLESS_FAULTS_REACH();
    if (windows)
        GTEST_SKIP() << "Wine runs as root, whom no permission bits stop";
    const Cut& c = GetParam();
    Scratch scratch;
    std::vector<Entry> fixture = {file("1.in", "tokX tail\n"), symlink(".1.in", "1.in")};
    for (int i = 2; i <= 100; ++i)
        fixture.push_back(file(output_name(i), "old"));
    build(scratch, fixture);
    const auto owner = in_place::as_owner(scratch);
    if (!owner)
        GTEST_SKIP() << "running as root, with no user nobody or no setpriv to drop to";
    fs::permissions(scratch.work(), fs::perms(0500));
    // The fault library, run by that user, keeps its log beside work/.
    fs::permissions(scratch.root(), fs::perms(0777));
    // The fault library reaches the program alone: setpriv is not one to
    // run with it.
    std::vector<std::string> wrapper = {"/usr/bin/env", "-u", "LD_PRELOAD"};
    wrapper.insert(wrapper.end(), owner->begin(), owner->end());
    wrapper.insert(wrapper.end(), {"/usr/bin/env", "LD_PRELOAD="s + TOKSTRIP_FAULT});
    const Outcome r = run_held(scratch, c.hold, c.acts, wrapper);
    fs::permissions(scratch.work(), fs::perms(0755));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(scratch.work() / "1.in"), c.after);
    EXPECT_EQ(slurp(scratch.work() / ".2.in"), "");
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, CutInPlace, testing::ValuesIn(cuts),
                         [](const auto& info) { return std::string(info.param.name); });

struct Refused {
    const char* name;
    Entry::Kind link;
    int error;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

const Refused refusals[] = {
    {"hardlink_einval", Entry::Hardlink, EINVAL},
    {"symlink_einval", Entry::Symlink, EINVAL},
    {"symlink_enosys", Entry::Symlink, ENOSYS},
};

class ExchangeRefused : public testing::TestWithParam<Refused> {};

// A file system that cannot trade names still gets its rewrite in place,
// by the look and the rename that the exchange stands for elsewhere.
TEST_P(ExchangeRefused, FallsBackToARename)
{
    SKIP_UNLESS_FAULTS_REACH();
    if (windows)
        GTEST_SKIP() << "the Windows program has no exchange to refuse";
    const Refused& c = GetParam();
    Scratch scratch;
    const std::vector<Entry> fixture = pair(c.link, {file("2.in", " two\n"), {c.link, ".2.in", "2.in"}});
    build(scratch, fixture);
    const std::string written = c.link == Entry::Symlink ? "1.in" : ".1.in";
    std::string injected;
    const Outcome r = run(scratch, Inject{.call = "rename", .file = written, .error = c.error}, injected);
    EXPECT_EQ(injected, "rename " + written + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slurp(scratch.work() / written), "old");
    EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
    if (c.link == Entry::Hardlink) {
        EXPECT_EQ(slurp(scratch.work() / "1.in"), old_bytes);
    }
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, ExchangeRefused, testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

struct Reuse {
    const char* name;
    Entry::Kind link;
    const char* held; // the call the run waits at: the new file's flush, or its exchange
    int error = 0;    // the exchange's: EINVAL refuses it
    // Held at the exchange and at the trade-back: a save at the first, and
    // at the second the name removed and made anew, which on ext4 would
    // take the number of the run's new file, were it not held open.
    bool trade_back = false;
};

void PrintTo(const Reuse& c, std::ostream* os) { *os << c.name; }

const Reuse reuses[] = {
    {"hardlink_at_the_flush", Entry::Hardlink, "fsync"},
    {"symlink_at_the_flush", Entry::Symlink, "fsync"},
    {"hardlink_before_the_exchange", Entry::Hardlink, "rename"},
    {"symlink_before_the_exchange", Entry::Symlink, "rename"},
    {"hardlink_before_a_refused_exchange", Entry::Hardlink, "rename", EINVAL},
    {"symlink_before_a_refused_exchange", Entry::Symlink, "rename", EINVAL},
    {"symlink_saved_then_made_anew_at_the_trade_back", Entry::Symlink, "renameat2", 0, true},
};

class InodeReused : public testing::TestWithParam<Reuse> {};

// ext4 gives a freed inode number to the next new file at once. While the
// run waits at the new file's flush, or just before its exchange, another
// program removes both names of the pair and makes a new file of the
// original's name: had the run let the original go, the new file would
// take its number and pass for it at the last look. The new file is kept
// and the index reported. The run works on a small ext4 image, mounted in a
// mount namespace of its own, and the shell there copies what is left out
// to after/ once the run is done.
TEST_P(InodeReused, NewFileWithTheNumberIsKept)
{
    SKIP_UNLESS_FAULTS_REACH();
    if (windows)
        GTEST_SKIP() << "the Windows program closes the original first, and an ext4 mount there is Linux's own";
    if (geteuid() != 0)
        GTEST_SKIP() << "a loop-mounted ext4 image needs root";
    if (!fs::exists("/dev/loop-control"))
        GTEST_SKIP() << "no loop devices: /dev/loop-control is missing";
    if (std::system("PATH=$PATH:/sbin:/usr/sbin command -v mkfs.ext4 >/dev/null") != 0)
        GTEST_SKIP() << "no mkfs.ext4 (e2fsprogs)";
    const Reuse& c = GetParam();
    Scratch scratch;
    const fs::path image = scratch.root() / "ext4.img", mnt = scratch.root() / "ext4", after = scratch.root() / "after";
    fs::create_directory(mnt);
    spit(scratch.work() / "1.in", old_bytes);
    {
        std::ofstream(image, std::ios::binary).flush();
        fs::resize_file(image, 8 << 20);
    }
    if (std::system(("PATH=$PATH:/sbin:/usr/sbin mkfs.ext4 -q -F " + image.string() + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "mkfs.ext4 refused to make an image";
    if (std::system(("unshare -m sh -c 'mount -o loop " + image.string() + " " + mnt.string() + "' 2>/dev/null").c_str()) !=
        0)
        GTEST_SKIP() << "no mount of a loop-mounted ext4 image in a mount namespace of its own";
    // The pair made in that order, so that the original has the lowest
    // number: the one a new file takes next. Only the program gets the
    // fault library.
    const std::string script = "faults=$LD_PRELOAD; unset LD_PRELOAD; mount -o loop " + image.string() + " " +
                               mnt.string() + " && cp 1.in " + mnt.string() + "/1.in && cd " + mnt.string() + " && ln " +
                               (c.link == Entry::Symlink ? "-s " : "") + "1.in .1.in " + (c.trade_back ? "&& printf saved >saved " : "") + "|| exit 125; LD_PRELOAD=$faults \"$0\" \"$@\"; s=$?; cp -a . " +
                               after.string() + "; exit $s";
    const std::string written = c.link == Entry::Symlink ? "1.in" : ".1.in";
    // The new file is unnamed, opened through its directory, ".".
    const Inject hold = c.trade_back        ? Inject{.call = "renameat2", .file = written, .error = 0, .nths = "1,2"}
                        : c.held == "fsync"s ? Inject{.call = "fsync", .file = ".", .error = 0}
                                             : Inject{.call = "rename", .file = written, .error = c.error};
    const std::vector<std::vector<Act>> acts =
        c.trade_back ? std::vector<std::vector<Act>>{{{Act::Rename, "saved", written}},
                                                     {{Act::Remove, written}, {Act::Create, written, "new"}}}
                     : std::vector<std::vector<Act>>{
                           {{Act::Remove, "1.in"}, {Act::Remove, ".1.in"}, {Act::Create, written, "new"}}};
    const Outcome r = run_held(scratch, hold, acts, {"unshare", "-m", "sh", "-c", script}, true);
    ASSERT_NE(r.status, 125) << "the image could not be set up: " << r.err;
    if (c.trade_back) {
        // The save keeps the name; the file made anew is left, named.
        EXPECT_EQ(slurp(after / written), "saved");
        std::set<std::string> left = strays(after, {file(written, ""), file(".1.in", ""), dir("lost+found")});
        ASSERT_EQ(left.size(), 1u);
        const std::string aside = *left.begin();
        EXPECT_EQ(slurp(after / aside), "new");
        EXPECT_EQ(r.err, replaced_report + left_report(sys::leftover::theirs, ".1.in", aside));
        EXPECT_EQ(r.status, 1);
        return;
    }
    EXPECT_EQ(r.err, replaced_report);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(after / written), "new");
    std::set<std::string> left = strays(after, {file(written, ""), dir("lost+found")});
    EXPECT_EQ(left, std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, InodeReused, testing::ValuesIn(reuses),
                         [](const auto& info) { return std::string(info.param.name); });

struct AtOnce {
    const char* name;
    int runs;
    Entry::Kind link;
};

void PrintTo(const AtOnce& c, std::ostream* os) { *os << c.name; }

const AtOnce at_once[] = {
    {"two_symlinks", 2, Entry::Symlink},   {"two_hardlinks", 2, Entry::Hardlink},
    {"four_symlinks", 4, Entry::Symlink},  {"four_hardlinks", 4, Entry::Hardlink},
    {"eight_symlinks", 8, Entry::Symlink}, {"eight_hardlinks", 8, Entry::Hardlink},
};

class ConcurrentRuns : public testing::TestWithParam<AtOnce> {};

// The command that the system names a run by: the program's, or under an
// emulator, the emulator's, as the kernel keeps it (15 bytes at most).
std::string run_command()
{
    return launcher().empty() ? "tokstrip" : fs::path(launcher().front()).filename().string().substr(0, 15);
}

// Runs at once over one directory of 100 in-place pairs, long and short,
// take turns there: every run succeeds, each at most saying once that it
// waits, every name ends with its token, and nothing is left. No run meets
// a file that another holds open.
TEST_P(ConcurrentRuns, TakeTurnsAndAllSucceed)
{
    const AtOnce& c = GetParam();
    const auto old = [](int i) { return " " + (i % 2 ? long_token : "short") + std::to_string(i) + "\n"; };
    const auto token = [](int i) { return (i % 2 ? long_token : "short") + std::to_string(i); };
    const auto written = [&](int i) { return c.link == Entry::Symlink ? std::to_string(i) + ".in" : output_name(i); };
    // Another run holds the turn: on Linux it is named, a tokstrip (or the
    // emulator that runs it).
    const auto waited = [](const std::string& line) {
        const std::string shown = " (" + run_command() + ")";
        const std::string named = printed(message::waiting_for_holder, 0L, run_command().c_str());
        const std::string head = named.substr(0, named.find("0" + shown));
        const std::string tail = named.substr(named.find(shown));
        // A holder that lets go before the look at the system's locks is
        // named by none.
        return line == printed(message::waiting) || line == printed(message::waiting_for_another) ||
               (line.rfind(head, 0) == 0 && line.size() > head.size() + tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0);
    };
    Scratch scratch;
    std::vector<Entry> fixture;
    for (int i = 1; i <= 100; ++i) {
        fixture.push_back(file(std::to_string(i) + ".in", old(i)));
        fixture.push_back({c.link, output_name(i), std::to_string(i) + ".in"});
    }
    build(scratch, fixture);
    // Each run keeps its console output in a directory of its own.
    std::vector<std::unique_ptr<Scratch>> consoles;
    std::vector<pid_t> pids;
    for (int k = 0; k < c.runs; ++k) {
        consoles.push_back(std::make_unique<Scratch>());
        const int cwd = open(scratch.work().c_str(), O_RDONLY | O_DIRECTORY);
        pids.push_back(start(*consoles.back(), {}, {}, {}, cwd));
        close(cwd);
    }
    for (int k = 0; k < c.runs; ++k) {
        const Outcome r = finish(*consoles[std::size_t(k)], pids[std::size_t(k)]);
        std::string err = r.err;
        if (const std::size_t end = err.find('\n'); end != std::string::npos && waited(err.substr(0, end + 1)))
            err.erase(0, end + 1);
        EXPECT_EQ(err, "") << "run " << k;
        EXPECT_EQ(r.status, 0) << "run " << k;
    }
    for (int i = 1; i <= 100; ++i) {
        EXPECT_EQ(slurp(scratch.work() / written(i)), token(i)) << written(i);
        if (c.link == Entry::Hardlink) {
            EXPECT_EQ(slurp(scratch.work() / (std::to_string(i) + ".in")), old(i));
        }
    }
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, ConcurrentRuns, testing::ValuesIn(at_once),
                         [](const auto& info) { return std::string(info.param.name); });

// While a first run is held in the fault library's pause at its first
// read, a second run in the same directory waits for it, says so once, and
// then succeeds, as does the first; one in another directory takes a turn
// of its own and neither waits nor says so. The first is let go once the
// second has said that it waits, or has ended.
// The line names the run that holds the turn where the system tells.
std::string waiting_for(pid_t holder, const std::string& command)
{
    if (windows)
        return printed(message::waiting);
    return printed(message::waiting_for_holder, long(holder), command.c_str());
}

TEST(ConcurrentRuns, HeldRunIsWaitedForOnlyInItsDirectory)
{
    SKIP_UNLESS_FAULTS_REACH();
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same ? "the same directory" : "another directory");
        Scratch scratch, second;
        const std::vector<Entry> fixture = pair(Entry::Symlink);
        build(scratch, fixture);
        build(second, fixture);
        Inject hold{.call = "read", .file = "1.in", .error = 0};
        hold.pause_ms = 120000;
        hold.release = (scratch.root() / "release").string();
        const pid_t first = start(scratch, hold);
        const std::string waiting = waiting_for(first, run_command());
        while (slurp(scratch.root() / "fault.log").empty() && !ended(first))
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        const int cwd = open((same ? scratch : second).work().c_str(), O_RDONLY | O_DIRECTORY);
        const pid_t next = start(second, {}, {}, {}, cwd);
        close(cwd);
        while (slurp(second.root() / "stderr") != waiting && !ended(next))
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        const bool waited = !ended(next), held = !ended(first);
        spit(hold.release, "");
        const Outcome r1 = finish(scratch, first);
        const Outcome r2 = finish(second, next);
        EXPECT_EQ(waited, same) << (same ? "the second run ended while the first was held" : "the second run waited");
        EXPECT_TRUE(held) << "the first run's hold ran out before the second said that it waits, or ended";
        EXPECT_EQ(r1.err, "");
        EXPECT_EQ(r1.status, 0);
        EXPECT_EQ(r2.err, same ? waiting : "");
        EXPECT_EQ(r2.status, 0);
        EXPECT_EQ(slurp(scratch.work() / "1.in"), "old");
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
        if (!same) {
            EXPECT_EQ(slurp(second.work() / "1.in"), "old");
        }
    }
}

// Any process that can read the directory can hold its lock, and the run
// that waits names it as the system does: here the suite itself holds it,
// until the run has said so.
TEST(ConcurrentRuns, HolderOfTheLockIsNamed)
{
    if (windows)
        GTEST_SKIP() << "a Windows folder's turn is a mutex that only runs take";
    Scratch scratch;
    const std::vector<Entry> fixture = pair(Entry::Symlink);
    build(scratch, fixture);
    const int lock = open(scratch.work().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    std::string command = slurp("/proc/self/comm");
    command.erase(command.find_last_not_of('\n') + 1);
    const std::string waiting = waiting_for(getpid(), command);
    const pid_t run = start(scratch, Inject{});
    // Until the run has said a whole line, whichever.
    for (std::string said; (said = slurp(scratch.root() / "stderr")).find('\n') == std::string::npos && !ended(run);)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    close(lock);
    const Outcome r = finish(scratch, run);
    EXPECT_EQ(r.err, waiting);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slurp(scratch.work() / "1.in"), "old");
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

} // namespace
} // namespace suite

// Windows errors under Wine: one that the C runtime has no name for, from a
// locked terminal; a lock met where a file is cut in place; a file system
// that does not know FileIdInfo; and the report's bytes and its console.
// Each error is reported in the system's words, and no file is emptied or
// cut by it.
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace suite {
namespace {

#define SKIP_UNLESS_WINDOWS()                                                                                \
    if (!windows)                                                                                            \
    GTEST_SKIP() << "Windows errors, under Wine"

// A pseudo-terminal whose other end is still locked (no unlockpt), which no
// process can open: Wine fails the open with ERROR_NOACCESS (998), which
// the C runtime calls EINVAL.
class LockedTerminal {
public:
    LockedTerminal() : master_(posix_openpt(O_RDWR | O_NOCTTY)) {}
    ~LockedTerminal()
    {
        if (master_ >= 0)
            close(master_);
    }
    LockedTerminal(const LockedTerminal&) = delete;
    LockedTerminal& operator=(const LockedTerminal&) = delete;
    std::string path() const { return master_ >= 0 && ptsname(master_) ? ptsname(master_) : ""; }

private:
    int master_;
};

const std::string no_access = "No access to memory location"; // Wine's words for 998

// The link from the input and the link from the output: each is reported,
// the run's status is 1, and nothing else is touched: the output of an
// input that cannot be identified may be the input, and is left as it is.
TEST(WindowsErrors, LockedTerminalIsReported)
{
    SKIP_UNLESS_WINDOWS();
    LockedTerminal terminal;
    ASSERT_NE(terminal.path(), "");
    struct Case {
        const char* name;
        std::vector<Entry> fixture;
        std::string reported;
        std::map<std::string, std::string> kept;
    };
    const std::vector<Case> cases = {
        {"from the input",
         {symlink("3.in", terminal.path()), file(".3.in", "earlier run"), file("4.in", "four")},
         "3.in",
         {{".3.in", "earlier run"}, {".4.in", "four"}}},
        {"from the output",
         {file("3.in", " three "), symlink(".3.in", terminal.path()), file("4.in", "four")},
         ".3.in",
         {{"3.in", " three "}, {".4.in", "four"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        build(scratch, c.fixture);
        const Outcome r = run(scratch);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, printed(message::failed, c.reported.c_str(), no_access.c_str()));
        for (const auto& [name, bytes] : c.kept)
            EXPECT_EQ(slurp(scratch.work() / name), bytes) << name;
    }
}

// Redirected, a report's bytes are UTF-8, whatever the code pages of the
// user's locale: under a Russian one, the ANSI code page is 1251 and the
// console's 866, and neither is what comes out.
TEST(WindowsErrors, RedirectedReportIsUtf8)
{
    SKIP_UNLESS_WINDOWS();
    LockedTerminal terminal;
    ASSERT_NE(terminal.path(), "");
    Scratch scratch;
    build(scratch, {symlink("3.in", terminal.path())});
    const Outcome r = run(scratch, {}, {"LC_ALL=ru_RU.UTF-8"});
    EXPECT_EQ(r.status, 1);
    // Wine's Russian words for ERROR_NOACCESS.
    EXPECT_EQ(r.err, printed(message::failed, "3.in", "\xd0\x9d\xd0\xb5\xd1\x82 \xd0\xb4\xd0\xbe\xd1\x81\xd1\x82\xd1\x83\xd0\xbf\xd0\xb0 "
                     "\xd0\xba \xd0\xb0\xd0\xb4\xd1\x80\xd0\xb5\xd1\x81\xd1\x83 \xd0\xbf\xd0\xb0\xd0\xbc\xd1\x8f\xd1\x82"
                     "\xd0\xb8"));
}

// On a console, each report is written as text (WriteConsoleW): Wine makes
// a terminal on stderr a console, and writes the text to it in the host's
// encoding. The line comes whole, once, and nothing else does.
TEST(WindowsErrors, ReportReachesAConsole)
{
    SKIP_UNLESS_WINDOWS();
    LockedTerminal terminal;
    ASSERT_NE(terminal.path(), "");
    Scratch scratch;
    build(scratch, {symlink("3.in", terminal.path()), file("4.in", "four")});
    const int console = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(console, 0);
    ASSERT_EQ(grantpt(console), 0);
    ASSERT_EQ(unlockpt(console), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, ptsname(console), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, scratch.work().c_str());
    std::vector<std::string> argv = launcher();
    argv.push_back(program());
    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The console is read as the run goes, so that no write to it waits.
    std::string shown;
    int status = -1;
    for (bool running = true; running;) {
        running = waitpid(pid, &status, WNOHANG) == 0;
        struct pollfd ready = {console, POLLIN, 0};
        char buf[4096];
        while (poll(&ready, 1, running ? 10 : 100) > 0 && (ready.revents & POLLIN)) {
            const ssize_t n = read(console, buf, sizeof buf);
            if (n <= 0)
                break;
            shown.append(buf, std::size_t(n));
        }
    }
    close(console);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string line = about("3.in") + no_access;
    ASSERT_NE(shown.find(line), std::string::npos) << shown;
    EXPECT_EQ(shown.find(line, shown.find(line) + 1), std::string::npos) << shown;
    EXPECT_EQ(shown.find(about("").substr(0, 9), shown.find(line) + 1), std::string::npos) << shown; // no other line
    EXPECT_EQ(slurp(scratch.work() / ".4.in"), "four");
}

// A lock on the file met as it is cut in place, where the folder takes no
// new file: the cut is refused, reported in the system's words, and the
// file keeps its bytes.
TEST(WindowsErrors, LockMetByTheCutInPlace)
{
    SKIP_UNLESS_WINDOWS();
    SKIP_UNLESS_FAULTS_REACH();
    Scratch scratch;
    const std::vector<Entry> fixture = {file("5.in", "five  "), symlink(".5.in", "5.in"), file("6.in", "six")};
    build(scratch, fixture);
    std::string injected;
    // The create is refused twice: with the right to take the owner over,
    // and without it.
    Inject lock{.call = "open,ftruncate", .file = ".,.5.in", .nths = "1:2,1", .winerror = "5,33"};
    const Outcome r = run(scratch, lock, injected);
    EXPECT_EQ(injected, "open .\nopen .\nftruncate .5.in\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, windows_report(".5.in", 33));
    EXPECT_EQ(slurp(scratch.work() / "5.in"), "five  ");
    EXPECT_EQ(slurp(scratch.work() / ".6.in"), "six");
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

// Where the file system refuses FileIdInfo as a class it does not know
// (FAT, Windows before 8), files are known by their 64-bit index, and every
// rewrite comes out right: in place by either link, and a separate output.
// Any other refusal fails the look, which is reported, and leaves the file.
TEST(WindowsErrors, FileIdRefused)
{
    SKIP_UNLESS_WINDOWS();
    SKIP_UNLESS_FAULTS_REACH();
    const std::vector<Entry> fixture = {file("1.in", " one\n"), symlink(".1.in", "1.in"), file("2.in", "two  "),
                                        hardlink(".2.in", "2.in"), file("3.in", "\tthree"), file(".3.in", "stale")};
    for (const char* unknown : {"87", "50", "1"}) {
        SCOPED_TRACE("refused with "s + unknown);
        Scratch scratch;
        build(scratch, fixture);
        std::string injected;
        const Outcome r = run(scratch, Inject{.call = "fileid", .file = "", .every = true, .winerror = unknown}, injected);
        EXPECT_NE(injected, "") << "FileIdInfo was never asked";
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(slurp(scratch.work() / "1.in"), "one");
        EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
        EXPECT_EQ(slurp(scratch.work() / "2.in"), "two  ");
        EXPECT_EQ(slurp(scratch.work() / ".3.in"), "three");
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
    Scratch scratch;
    build(scratch, fixture);
    std::string injected;
    const Outcome r = run(scratch, Inject{.call = "fileid", .file = "1.in", .winerror = "5"}, injected);
    EXPECT_EQ(injected, "fileid 1.in\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, windows_report("1.in", 5));
    EXPECT_EQ(slurp(scratch.work() / "1.in"), " one\n");
    EXPECT_EQ(slurp(scratch.work() / ".3.in"), "three");
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

// Where the run's turn cannot be had (the folder cannot be opened to be
// told), the run says so once, goes on alone, and does every index.
TEST(WindowsErrors, TurnThatCannotBeHadIsSaidOnce)
{
    SKIP_UNLESS_WINDOWS();
    SKIP_UNLESS_FAULTS_REACH();
    Scratch scratch;
    const std::vector<Entry> fixture = {file("1.in", " one "), symlink(".1.in", "1.in"), file("2.in", "two")};
    build(scratch, fixture);
    std::string injected;
    const Outcome r = run(scratch, Inject{.call = "opendir", .file = ".", .error = EACCES}, injected);
    EXPECT_EQ(injected, "opendir .\n");
    EXPECT_EQ(r.err, printed(message::alone, words(EACCES).c_str()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slurp(scratch.work() / "1.in"), "one");
    EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

struct Refusal {
    const char* name;
    Inject refused;
    std::string logged;
    bool alone; // whether the run says that it goes on alone
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// Where the namespace that every session shares is refused (making an
// object there takes a privilege), the turn is taken in the session's own,
// and nothing is said; where that is refused too, the run says once that
// it goes on alone. Either way every index is done.
const Refusal refusals[] = {
    {"global", {.call = "mutex", .file = "Global", .winerror = "5"}, "mutex Global\n", false},
    {"global_and_local",
     {.call = "mutex,mutex", .file = "Global,Local", .nths = "1,1", .winerror = "5,5"},
     "mutex Global\nmutex Local\n",
     true},
};

class TurnRefused : public testing::TestWithParam<Refusal> {};

TEST_P(TurnRefused, IsTakenInTheNextNamespaceOrSaidOnce)
{
    SKIP_UNLESS_WINDOWS();
    SKIP_UNLESS_FAULTS_REACH();
    const Refusal& c = GetParam();
    Scratch scratch;
    const std::vector<Entry> fixture = {file("1.in", " one "), symlink(".1.in", "1.in"), file("2.in", "two")};
    build(scratch, fixture);
    std::string injected;
    const Outcome r = run(scratch, c.refused, injected);
    EXPECT_EQ(injected, c.logged);
    EXPECT_EQ(r.err, c.alone ? printed(message::alone, words(EACCES).c_str()) : "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slurp(scratch.work() / "1.in"), "one");
    EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, TurnRefused, testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace suite

// Races in place: an output name swapped by another user at each call of a
// run in turn, a file replaced by another run meanwhile, a name that leads
// elsewhere once the file is read, and several runs at once in one
// directory. Nothing is redirected, cut or lost.
#include "in_place.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <sstream>

namespace suite {
namespace {

using in_place::long_old;
using in_place::short_old;

const std::string long_token = pattern(300 * 1024);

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

class Swapped : public testing::TestWithParam<Race> {};

const std::regex changed_report("tokstrip: \\.1\\.in: replaced by another process during the run"s + eol());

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
        // Past index 1, nothing is left to swap.
        if (injected.empty() || injected.find("2.in") != std::string::npos)
            break;

        struct stat after {};
        ASSERT_EQ(stat(victim.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "replaced after " << injected;
        EXPECT_EQ(after.st_uid, before.st_uid) << injected;
        EXPECT_EQ(after.st_mode, before.st_mode) << injected;
        left.emplace_back(injected, slurp(victim));
        EXPECT_TRUE(r.status == 0 || std::regex_match(r.err, changed_report)) << r.err << " after " << injected;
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
// the run still put its own file over it.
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
        EXPECT_TRUE(r.status == 0 || std::regex_match(r.err, changed_report)) << r.err << " after " << injected;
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
        const bool late = windows ? k > last_look && k <= renamed : call == "rename " + written + "\n";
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
        EXPECT_EQ(r.err, "tokstrip: .1.in: replaced by another process during the run"s + eol());
        EXPECT_EQ(seen, -1) << "a file was made in elsewhere/";
        EXPECT_EQ(slurp(scratch.work() / "elsewhere/victim"), "victim's");
        EXPECT_TRUE(slurp(scratch.work() / "1.in") == old);
    }
}

// Four runs at once over one directory of in-place pairs, long and short,
// by symlink and by hard link. Every name ends whole, as its old bytes or
// its token, and an index left with its old bytes was reported by some run.
TEST(InPlace, ConcurrentRunsDamageNothing)
{
    const auto old = [](int i) { return " " + (i % 2 ? long_token : "short") + std::to_string(i) + "\n"; };
    const auto token = [](int i) { return (i % 2 ? long_token : "short") + std::to_string(i); };
    const auto link = [](int i) { return i % 4 < 2 ? Entry::Symlink : Entry::Hardlink; };
    const auto written = [&](int i) { return link(i) == Entry::Symlink ? std::to_string(i) + ".in" : output_name(i); };
    const std::regex line("tokstrip: (\\.?)([0-9]+)\\.in: [^\r\n]+\r?");
    int reports = 0;
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        Scratch scratch;
        std::vector<Entry> fixture;
        for (int i = 1; i <= 100; ++i) {
            fixture.push_back(file(std::to_string(i) + ".in", old(i)));
            fixture.push_back({link(i), output_name(i), std::to_string(i) + ".in"});
        }
        build(scratch, fixture);
        // Each run keeps its console output in a directory of its own.
        std::vector<std::unique_ptr<Scratch>> consoles;
        std::vector<pid_t> pids;
        for (int k = 0; k < 4; ++k) {
            consoles.push_back(std::make_unique<Scratch>());
            const int cwd = open(scratch.work().c_str(), O_RDONLY | O_DIRECTORY);
            pids.push_back(start(*consoles.back(), {}, {}, {}, cwd));
            close(cwd);
        }
        std::set<int> reported;
        for (int k = 0; k < 4; ++k) {
            const Outcome r = finish(*consoles[std::size_t(k)], pids[std::size_t(k)]);
            EXPECT_EQ(r.status, r.err.empty() ? 0 : 1) << r.err;
            std::istringstream lines(r.err);
            for (std::string l; std::getline(lines, l);) {
                std::smatch m;
                ASSERT_TRUE(std::regex_match(l, m, line)) << l;
                reported.insert(std::stoi(m[2]));
                ++reports;
            }
        }
        for (int i = 1; i <= 100; ++i) {
            const std::string got = slurp(scratch.work() / written(i));
            EXPECT_TRUE(got == token(i) || (got == old(i) && reported.count(i)))
                << written(i) << " holds " << got.size() << " bytes, and was " << (reported.count(i) ? "" : "not ")
                << "reported";
            if (link(i) == Entry::Hardlink) {
                EXPECT_TRUE(slurp(scratch.work() / (std::to_string(i) + ".in")) == old(i));
            }
        }
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
    std::cout << "[ runs     ] 6 trials of 4 runs at once: " << reports << " reports\n";
}

} // namespace
} // namespace suite

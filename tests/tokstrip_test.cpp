// Black-box tests: each case builds a fixture in a fresh directory, runs the
// real tokstrip there with no arguments, and checks every output's bytes, the
// directory's contents, stdout, stderr and the exit status.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

#ifdef TOKSTRIP_WINDOWS
constexpr bool windows = true;
#else
constexpr bool windows = false;
#endif

std::string program()
{
    const char* env = std::getenv("TOKSTRIP");
    return env && *env ? env : TOKSTRIP_PROGRAM;
}

// The emulator that runs the program, with its arguments, if it needs one:
// words joined by '|'.
std::vector<std::string> launcher()
{
    const char* env = std::getenv("TOKSTRIP_LAUNCHER");
    std::vector<std::string> words;
    std::istringstream joined(env ? env : TOKSTRIP_LAUNCHER);
    for (std::string word; std::getline(joined, word, '|');)
        if (!word.empty())
            words.push_back(word);
    return words;
}

std::string slurp(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::ostringstream bytes;
    bytes << f.rdbuf();
    return std::move(bytes).str();
}

void spit(const fs::path& p, const std::string& bytes)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    ASSERT_TRUE(f.good()) << p;
}

// A fresh temporary directory: work/ is where the program runs, and its
// console output is kept beside it, out of the way.
class Scratch {
public:
    Scratch()
    {
        std::string tmpl = (fs::temp_directory_path() / "tokstrip-test-XXXXXX").string();
        root_ = mkdtemp(tmpl.data());
        fs::create_directory(work());
    }
    ~Scratch()
    {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    fs::path work() const { return root_ / "work"; }
    fs::path root() const { return root_; }

private:
    fs::path root_;
};

struct Outcome {
    int status = -1;
    std::string out, err;
    long max_rss_kib = 0;
};

// The environment with the given "NAME=value" settings put in.
std::vector<std::string> environment(const std::vector<std::string>& settings)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(settings.begin(), settings.end(),
                         [&](const auto& s) { return s.rfind(key, 0) == 0; }))
            env.push_back(entry);
    }
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

// Starts the program in the scratch directory with the given arguments and
// extra environment settings, behind `wrapper` (a command such as setpriv
// that runs it). Returns its pid.
pid_t start(const Scratch& scratch, std::vector<std::string> args = {},
            const std::vector<std::string>& settings = {}, std::vector<std::string> wrapper = {})
{
    std::vector<std::string> argv = std::move(wrapper);
    for (const auto& word : launcher())
        argv.push_back(word);
    argv.push_back(program());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // posix_spawn, not fork: a forked child's copy of this process's memory
    // would count towards the program's peak RSS.
    const fs::path out = scratch.root() / "stdout", err = scratch.root() / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, scratch.work().c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> env = environment(settings);
    std::vector<char*> cenv;
    for (auto& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(spawned, 0) << std::strerror(spawned);
    return spawned == 0 ? pid : -1;
}

// Waits for a started program and collects what it did.
Outcome finish(const Scratch& scratch, pid_t pid)
{
    Outcome r;
    int status = 0;
    struct rusage usage {};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.max_rss_kib = usage.ru_maxrss;
    }
    r.out = slurp(scratch.root() / "stdout");
    r.err = slurp(scratch.root() / "stderr");
    return r;
}

Outcome run(const Scratch& scratch, std::vector<std::string> args = {},
            const std::vector<std::string>& settings = {}, std::vector<std::string> wrapper = {})
{
    return finish(scratch, start(scratch, std::move(args), settings, std::move(wrapper)));
}

std::string report(const std::string& name, int error)
{
    return "tokstrip: " + name + ": " + std::strerror(error) + "\n";
}

std::string output_name(int i) { return "." + std::to_string(i) + ".in"; }

// One entry of a fixture.
struct Entry {
    enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind;
    std::string name;
    std::string data; // the bytes of a file, what a link points to, or what a FIFO's reader takes
};

Entry file(std::string name, std::string bytes) { return {Entry::File, std::move(name), std::move(bytes)}; }
Entry dir(std::string name) { return {Entry::Dir, std::move(name), {}}; }
Entry symlink(std::string name, std::string target)
{
    return {Entry::Symlink, std::move(name), std::move(target)};
}
Entry hardlink(std::string name, std::string target)
{
    return {Entry::Hardlink, std::move(name), std::move(target)};
}

void build(const Scratch& scratch, const std::vector<Entry>& fixture)
{
    for (const auto& e : fixture) {
        const fs::path p = scratch.work() / e.name;
        switch (e.kind) {
        case Entry::File: spit(p, e.data); break;
        case Entry::Dir: fs::create_directory(p); break;
        case Entry::Symlink: fs::create_symlink(e.data, p); break;
        case Entry::Hardlink: fs::create_hard_link(scratch.work() / e.data, p); break;
        case Entry::Fifo: ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); break;
        }
    }
}

// Opens and closes the other end of a FIFO (`mode`, O_RDONLY or O_WRONLY)
// until `done`, so that a thread still waiting to open its own end gets
// through and finds the FIFO closed.
void release(const fs::path& fifo, int mode, const std::atomic<bool>& done)
{
    while (!done) {
        const int fd = open(fifo.c_str(), mode | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A FIFO output's reader, which takes `take` bytes once the program opens
// the FIFO, and leaves.
Entry fifo(std::string name, std::size_t take)
{
    return {Entry::Fifo, std::move(name), std::to_string(take)};
}

// Readers for every FIFO in a fixture, for the length of one run. One whose
// FIFO the program never opened is let go afterwards, so that nothing hangs.
class FifoReaders {
public:
    FifoReaders(const Scratch& scratch, const std::vector<Entry>& fixture)
    {
        for (const auto& e : fixture)
            if (e.kind == Entry::Fifo)
                readers_.emplace_back(scratch.work() / e.name, std::stoul(e.data));
    }

private:
    struct Reader {
        fs::path path;
        std::atomic<bool> done{false};
        std::thread thread;
        Reader(fs::path p, std::size_t take) : path(std::move(p))
        {
            thread = std::thread([this, take] {
                const int fd = open(path.c_str(), O_RDONLY);
                std::string buf(take, '\0');
                for (std::size_t got = 0; fd >= 0 && got < take;) {
                    const ssize_t n = read(fd, buf.data() + got, take - got);
                    if (n <= 0)
                        break;
                    got += std::size_t(n);
                }
                if (fd >= 0)
                    close(fd);
                done = true;
            });
        }
        ~Reader()
        {
            release(path, O_WRONLY, done);
            thread.join();
        }
    };
    std::list<Reader> readers_;
};

// Lowers this process's file-size limit, which a program started meanwhile
// inherits, and puts it back.
class FileLimit {
public:
    explicit FileLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        if (bytes == 0)
            return;
        struct rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
    }
    ~FileLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }
    FileLimit(const FileLimit&) = delete;
    FileLimit& operator=(const FileLimit&) = delete;

private:
    struct rlimit saved_ {};
};

std::string big(std::size_t n, char c) { return std::string(n, c); }

// A token of n bytes that are all non-whitespace but varied, so that a
// misplaced or repeated chunk shows. Pieces of 1 MiB join up seamlessly.
std::string pattern(std::size_t n)
{
    std::string t(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        t[i] = char('!' + (i * 7 + i / 4096) % 64);
    return t;
}

struct Case {
    const char* name;
    std::vector<Entry> fixture;
    // The exact bytes expected in these files after the run. Every other
    // output must exist as an empty regular file.
    std::map<std::string, std::string> expect;
    // Outputs that must be reported as failures, in order; they are left as
    // the fixture made them.
    std::vector<std::string> failures = {};
    // Outputs the fixture made as symlinks, which must still be symlinks.
    std::set<std::string> links = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string long_token = pattern(700 * 1024 + 13);

// A long token of bytes below 0x20 that are not whitespace, and NUL.
const std::string low_controls = [] {
    const std::string bytes = "\0\x01\x08\x0e\x1b\x1c\x1f"s;
    std::string t;
    for (std::size_t i = 0; i < 300000; ++i)
        t += bytes[(i * 5 + i / 64) % bytes.size()];
    return t;
}();

std::vector<Case> cases()
{
    // Bytes that a Windows text-mode read turns into an end of input.
    const std::string ctrl_z = "ab\x1a"
                               "cd  ef";
    return {
        {"spaces_and_newline", {file("1.in", "\x20\x20\x34\x32\x20\x31\x37\x0a")}, {{".1.in", "42"}}},
        {"token_at_end_of_file_then_next_is_read",
         {file("1.in", "abc"), file("2.in", "def"), file("3.in", "\n\nxyz")},
         {{".1.in", "abc"}, {".2.in", "def"}, {".3.in", "xyz"}}},
        {"all_six_whitespace_bytes_lead",
         {file("4.in", "\t\n\v\f\r \r\n\f-3.5e7\v\t")},
         {{".4.in", "-3.5e7"}}},
        {"crlf_line_ends", {file("5.in", "\r\n  hello\r\nworld\r\n")}, {{".5.in", "hello"}}},
        {"nul_high_and_control_bytes_are_token_bytes",
         {file("6.in", "  a\0b\x80\xff\x1c\x1f\x7f"
                       "c\td"s)},
         {{".6.in", "a\0b\x80\xff\x1c\x1f\x7f"
                    "c"s}}},
        {"ctrl_z_ends_input_only_on_windows",
         {file("7.in", ctrl_z), file("8.in", "\x1a"
                                             " zz")},
         {{".7.in", windows ? "ab"
                            : "ab\x1a"
                              "cd"},
          {".8.in", windows ? "" : "\x1a"}}},
        {"names_are_plain_decimal",
         {file("10.in", "ten"), file("07.in", "zero-seven"), file("7.in", "seven"),
          file("100.in", "hundred")},
         {{".10.in", "ten"}, {".7.in", "seven"}, {".100.in", "hundred"}}},
        {"indices_outside_1_to_100_are_left_alone", {file("0.in", "zero"), file("101.in", "x")}, {}},
        {"no_token_gives_empty_output_not_an_earlier_token",
         {file("1.in", "first"), file("2.in", ""), file("3.in", " \t\r\n "), file("5.in", "fifth"),
          dir("6.in")},
         {{".1.in", "first"}, {".5.in", "fifth"}}},
        {"stale_outputs_are_truncated",
         {file("1.in", "ab\n"), file(".1.in", "0123456789 stale"), file(".2.in", "stale, input missing"),
          file("3.in", long_token), file(".3.in", big(2 * 1024 * 1024, 'z'))},
         {{".1.in", "ab"}, {".3.in", long_token}}},
        {"long_token_across_buffers",
         {file("1.in", big(131071, ' ') + long_token + "\n" + big(300000, 'q')),
          file("2.in", big(3 * 131072 + 5, '\n') + "x y")},
         {{".1.in", long_token}, {".2.in", "x"}}},
        {"tokens_at_buffer_sizes",
         {file("1.in", pattern(65536)), file("2.in", pattern(131072)), file("3.in", " " + pattern(131072)),
          file("4.in", pattern(131071) + " "), file("5.in", pattern(262144) + "\n"),
          file("6.in", pattern(262143) + "\t"), file("7.in", pattern(262145)),
          file("8.in", big(262143, ' ') + pattern(3) + " "),
          file("9.in", big(262144, '\r') + pattern(262144))},
         {{".1.in", pattern(65536)},
          {".2.in", pattern(131072)},
          {".3.in", pattern(131072)},
          {".4.in", pattern(131071)},
          {".5.in", pattern(262144)},
          {".6.in", pattern(262143)},
          {".7.in", pattern(262145)},
          {".8.in", pattern(3)},
          {".9.in", pattern(262144)}}},
        {"long_token_of_low_control_bytes",
         {file("1.in", "\n" + low_controls + "\v" + low_controls)},
         {{".1.in", low_controls}}},
        {"output_read_by_a_later_input",
         {file("7.in", " seven "), symlink("8.in", ".7.in")},
         {{".7.in", "seven"}, {".8.in", "seven"}}},
        // A short token is rewritten in the file itself, through both names.
        // A long one goes to a new file that takes the output's name: the
        // link is split, and the input keeps its bytes.
        {"output_hard_linked_to_its_input",
         {file("5.in", "  five  trailing"), hardlink(".5.in", "5.in"),
          file("6.in", big(200000, '\t') + long_token + " rest of the file"), hardlink(".6.in", "6.in")},
         {{"5.in", "five"},
          {".5.in", "five"},
          {"6.in", big(200000, '\t') + long_token + " rest of the file"},
          {".6.in", long_token}}},
        {"output_symlinked_to_its_input",
         {file("5.in", "\nshort\n"), symlink(".5.in", "5.in"), file("6.in", long_token),
          symlink(".6.in", "6.in")},
         {{"5.in", "short"}, {"6.in", long_token}},
         {},
         {".5.in", ".6.in"}},
        {"output_to_dev_null_is_not_a_failure",
         {file("9.in", "nine"), symlink(".9.in", "/dev/null"), file("10.in", long_token),
          symlink(".10.in", "/dev/null")},
         {},
         {},
         {".9.in", ".10.in"}},
        {"output_is_a_directory",
         {file("5.in", "five"), dir(".5.in"), file("6.in", "six")},
         {{".6.in", "six"}},
         {".5.in"}},
        {"output_is_a_dangling_symlink",
         {file("5.in", "five"), symlink(".5.in", "missing/.5.in"), file("6.in", "six")},
         {{".6.in", "six"}},
         {".5.in"}},
        {"output_device_is_full",
         {file("3.in", "three"), symlink(".3.in", "/dev/full"), file("4.in", long_token),
          symlink(".4.in", "/dev/full"), file("5.in", ""), symlink(".5.in", "/dev/full"),
          file("6.in", "six")},
         {{".6.in", "six"}},
         {".3.in", ".4.in"},
         {".5.in"}},
        // An input that is there but cannot be opened is reported. When it
        // cannot even be examined, its output might be itself, and is kept.
        {"input_in_a_symlink_loop",
         {symlink("1.in", "1.in"), file(".1.in", "stale"), file("2.in", "two")},
         {{".1.in", "stale"}, {".2.in", "two"}},
         {"1.in"}},
        {"every_failure_is_reported_in_order",
         {dir(".1.in"), dir(".50.in"), file("51.in", "ok"), dir(".100.in")},
         {{".51.in", "ok"}},
         {".1.in", ".50.in", ".100.in"}},
    };
}

// The names the run may leave in the directory: the fixture's and the outputs.
std::set<std::string> expected_entries(const Case& c)
{
    std::set<std::string> names;
    for (const auto& e : c.fixture)
        names.insert(e.name);
    for (int i = 1; i <= 100; ++i)
        names.insert(output_name(i));
    return names;
}

class Table : public testing::TestWithParam<Case> {};

TEST_P(Table, Strips)
{
    const Case& c = GetParam();
    Scratch scratch;
    build(scratch, c.fixture);
    const Outcome r = run(scratch);

    EXPECT_EQ(r.status, c.failures.empty() ? 0 : 1);
    EXPECT_EQ(r.out, "");
    std::istringstream lines(r.err);
    std::string line;
    for (const auto& name : c.failures) {
        ASSERT_TRUE(std::getline(lines, line)) << "no report for " << name << " in:\n" << r.err;
        // stderr is a text stream: its lines end in CR LF on Windows.
        const std::string report =
            "tokstrip: " + std::regex_replace(name, std::regex("\\."), "\\.") + ": [^\r]+";
        EXPECT_TRUE(std::regex_match(line, std::regex(report + (windows ? "\r" : "")))) << line;
    }
    EXPECT_FALSE(std::getline(lines, line)) << "unexpected report: " << line;

    for (const auto& [name, bytes] : c.expect)
        EXPECT_EQ(slurp(scratch.work() / name), bytes) << name;
    for (int i = 1; i <= 100; ++i) {
        const std::string name = output_name(i);
        const fs::path p = scratch.work() / name;
        if (c.expect.count(name) || std::count(c.failures.begin(), c.failures.end(), name))
            continue;
        if (c.links.count(name)) {
            EXPECT_TRUE(fs::is_symlink(p)) << name;
            continue;
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << name;
        EXPECT_EQ(slurp(p), "") << name;
    }

    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(scratch.work()))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, expected_entries(c));
}

INSTANTIATE_TEST_SUITE_P(Cases, Table, testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Real permissions, not injected ones. Root reads every file, so as root the
// program runs as nobody, in a directory that nobody owns.
TEST(Permissions, UnreadableInputsAreReportedAndKept)
{
    if (windows)
        GTEST_SKIP() << "POSIX permission bits";
    Scratch scratch;
    build(scratch, {file("1.in", "one"), file("2.in", "two"), file("3.in", " three "),
                    hardlink(".3.in", "3.in"), file("4.in", "four")});
    std::vector<std::string> wrapper;
    if (geteuid() == 0) {
        const struct passwd* nobody = getpwnam("nobody");
        if (!nobody || access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "running as root, with no user nobody or no setpriv to drop to";
        fs::permissions(scratch.root(), fs::perms(0755));
        for (const fs::path& p : {scratch.work(), scratch.work() / "1.in", scratch.work() / "2.in",
                                  scratch.work() / "3.in", scratch.work() / "4.in"})
            ASSERT_EQ(chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << p;
        wrapper = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                   "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"};
    }
    fs::permissions(scratch.work() / "2.in", fs::perms::none);
    fs::permissions(scratch.work() / "3.in", fs::perms::owner_write);
    const Outcome r = run(scratch, {}, {}, wrapper);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, report("2.in", EACCES) + report("3.in", EACCES));
    EXPECT_EQ(slurp(scratch.work() / ".1.in"), "one");
    EXPECT_EQ(slurp(scratch.work() / ".2.in"), "");
    EXPECT_EQ(slurp(scratch.work() / "3.in"), " three ");
    EXPECT_EQ(slurp(scratch.work() / ".4.in"), "four");
}

TEST(Arguments, WordsAreIgnored)
{
    Scratch scratch;
    build(scratch, {file("1.in", " one "), file("2.in", "two")});
    const Outcome r = run(scratch, {"elsewhere", "1.in", "-", "x-y"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(scratch.work() / ".1.in"), "one");
    EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
    EXPECT_FALSE(fs::exists(scratch.work() / "elsewhere"));
}

// Every entry of a directory with its bytes (a directory's are empty).
std::map<std::string, std::string> listing(const fs::path& dir)
{
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::directory_iterator(dir))
        entries[e.path().filename().string()] = e.is_regular_file() ? slurp(e.path()) : "";
    return entries;
}

// Asking for help or the version prints it and touches no file, wherever
// the option comes.
TEST(Arguments, HelpAndVersionTouchNoFile)
{
    const std::string eol = windows ? "\r\n" : "\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> asks = {
        {{"--help"}, "Usage: tokstrip [--help | -h | --version]"},
        {{"-h"}, "Usage: tokstrip [--help | -h | --version]"},
        {{"stray", "--help"}, "Usage: tokstrip [--help | -h | --version]"},
        {{"--version"}, "tokstrip " TOKSTRIP_VERSION + eol},
    };
    for (const auto& [args, starts] : asks) {
        SCOPED_TRACE(args.back());
        Scratch scratch;
        build(scratch, {file("1.in", " one "), file(".1.in", "stale"), file("2.in", "two"), dir("4.in")});
        const auto before = listing(scratch.work());
        const Outcome r = run(scratch, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, starts.size()), starts);
        if (args.back() != "--version") {
            EXPECT_NE(r.out.find("tokstrip(1)"), std::string::npos) << r.out;
        }
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(listing(scratch.work()), before);
    }
}

// A mistyped option is refused before any file is touched, wherever it
// comes: the user meant to ask something, not to rewrite the directory.
TEST(Arguments, UnknownOptionsTouchNoFile)
{
    const std::string eol = windows ? "\r\n" : "\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> typos = {
        {{"-v"}, "-v"},
        {{"--HELP"}, "--HELP"},
        {{"--verison"}, "--verison"},
        {{"--help=all"}, "--help=all"},
        {{"word", "-x", "--help"}, "-x"},
        {{"--"}, "--"},
    };
    for (const auto& [args, named] : typos) {
        SCOPED_TRACE(args.front());
        Scratch scratch;
        build(scratch, {file("1.in", " one "), file(".1.in", "stale"), file("2.in", "two")});
        const auto before = listing(scratch.work());
        const Outcome r = run(scratch, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        const std::string first = "tokstrip: unknown option '" + named + "'" + eol;
        EXPECT_EQ(r.err.substr(0, first.size()), first);
        EXPECT_NE(r.err.find("Usage: tokstrip [--help | -h | --version]"), std::string::npos) << r.err;
        EXPECT_EQ(listing(scratch.work()), before);
    }
}

// A token far larger than any sensible buffer is streamed, not held. The
// kernel counts a spawned program's peak RSS from this process's own peak, so
// the token is written and checked a piece at a time, and the program may
// only add a margin well short of the token to that peak.
TEST(Memory, LargeTokenIsNotHeld)
{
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
    struct rusage self {};
    getrusage(RUSAGE_SELF, &self);
    const Outcome r = run(scratch);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_LT(r.max_rss_kib, self.ru_maxrss + long(size / 4 / 1024));
    EXPECT_EQ(fs::file_size(scratch.work() / ".1.in"), size);
    std::ifstream f(scratch.work() / ".1.in", std::ios::binary);
    std::string got(piece, '\0');
    for (std::size_t done = 0; done < size; done += piece) {
        f.read(got.data(), piece);
        ASSERT_TRUE(got == token_piece) << "differs in the MiB at " << done;
    }
}

// Inputs over 2 GiB, on 32-bit targets too: a token longer than the buffer,
// then a hole. One has an output of its own, the other is its own output.
TEST(Large, InputsOverTwoGiB)
{
    Scratch scratch;
    const std::string token = pattern(300 * 1000);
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

// An output marked hidden, as a Samba share marks dot-files, is rewritten
// like any other, by either path. Wine keeps DOS attributes in this xattr.
TEST(Outputs, HiddenOutputsAreRewritten)
{
    Scratch scratch;
    build(scratch, {file("1.in", "one"), file(".1.in", "stale and longer"), file("2.in", long_token),
                    file(".2.in", big(1 << 20, 'z'))});
    for (const char* name : {".1.in", ".2.in"}) {
        const fs::path p = scratch.work() / name;
        if (setxattr(p.c_str(), "user.DOSATTRIB", "0x2", 3, 0) != 0)
            GTEST_SKIP() << "this file system keeps no user xattrs: " << std::strerror(errno);
    }
    const Outcome r = run(scratch);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(scratch.work() / ".1.in"), "one");
    EXPECT_TRUE(slurp(scratch.work() / ".2.in") == long_token);
}

// The token rule in its plainest form.
std::string model(std::string data)
{
    if (windows)
        data = data.substr(0, data.find('\x1a'));
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    auto b = std::find_if_not(data.begin(), data.end(), space);
    return {b, std::find_if(b, data.end(), space)};
}

// Tokens of 1 to 152 bytes behind 0 to 69 bytes of whitespace, ended by each
// of the six whitespace bytes in turn: every offset of the token's ends
// within a 64-byte block, against the model.
TEST(Model, EveryDelimiterAtEveryOffset)
{
    const std::string spaces = " \t\n\v\f\r";
    Scratch scratch;
    std::vector<Entry> fixture;
    std::map<std::string, std::string> expect;
    for (int i = 1; i <= 100; ++i) {
        std::string data;
        for (int k = 0; k < i % 70; ++k)
            data += spaces[std::size_t(k + i) % spaces.size()];
        data += pattern(std::size_t(i + 13 * (i % 5))) + spaces[std::size_t(i) % spaces.size()] + "tail";
        fixture.push_back(file(std::to_string(i) + ".in", data));
        expect[output_name(i)] = model(data);
    }
    build(scratch, fixture);
    const Outcome r = run(scratch);
    EXPECT_EQ(r.status, 0);
    for (const auto& [name, bytes] : expect)
        EXPECT_EQ(slurp(scratch.work() / name), bytes) << name;
}

TEST(Random, BatchesMatchTheModel)
{
    const std::string spaces = " \t\n\v\f\r";
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
        // Mostly short runs, sometimes runs that end near a power of two.
        auto length = [&] {
            if (pick(4) != 0)
                return pick(12);
            return (std::size_t(1) << (10 + pick(9))) + pick(9) - 4;
        };
        auto run_of = [&](bool space, std::size_t n) {
            std::string r(n, ' ');
            for (auto& ch : r) {
                if (space)
                    ch = spaces[pick(spaces.size())];
                else
                    do
                        ch = char(pick(256));
                    while (spaces.find(ch) != std::string::npos);
            }
            return r;
        };

        Scratch scratch;
        std::vector<Entry> fixture;
        std::map<std::string, std::string> expect;
        for (int i = 1; i <= 100; ++i) {
            if (pick(3) == 0)
                fixture.push_back(file(output_name(i), run_of(false, length() + 1)));
            if (pick(5) == 0) {
                expect[output_name(i)] = "";
                continue;
            }
            std::string data;
            for (std::size_t k = pick(4); k-- > 0;)
                data += run_of(k % 2 == 0, length());
            fixture.push_back(file(std::to_string(i) + ".in", data));
            expect[output_name(i)] = model(data);
        }
        build(scratch, fixture);
        const Outcome r = run(scratch);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const auto& [name, bytes] : expect)
            EXPECT_TRUE(slurp(scratch.work() / name) == bytes) << name;
    }
}

} // namespace

namespace {

// System faults, injected by the preloaded fault library (fault.c). They
// need the program to run natively, with the C library's calls in reach.
#define SKIP_UNLESS_NATIVE()                                                                                 \
    if (!launcher().empty())                                                                                 \
    GTEST_SKIP() << "fault injection needs a native Linux build; this one runs under " << launcher().front()

struct Inject {
    std::string call, file; // which calls count; "any" call, and every file when empty
    int nth = 1;            // the counted call that fails
    int error = EIO;
    int shorten = 0; // cut every read and write to this many bytes
};

// Runs the program with one fault; `injected` gets "CALL NAME" if it struck.
Outcome run(const Scratch& scratch, const Inject& fault, std::string& injected)
{
    const fs::path log = scratch.root() / "fault.log";
    const char* asan = std::getenv("ASAN_OPTIONS");
    Outcome r = run(scratch, {},
                    {"LD_PRELOAD="s + TOKSTRIP_FAULT, "FAULT_CALL=" + fault.call, "FAULT_FILE=" + fault.file,
                     "FAULT_NTH=" + std::to_string(fault.nth), "FAULT_ERRNO=" + std::to_string(fault.error),
                     "FAULT_SHORT=" + std::to_string(fault.shorten), "FAULT_LOG=" + log.string(),
                     // The sanitizer runtime wants to be loaded first.
                     "ASAN_OPTIONS="s + (asan ? asan + ":"s : "") + "verify_asan_link_order=0"});
    injected = slurp(log);
    fs::remove(log);
    return r;
}

constexpr std::size_t buffer = 256 * 1024;

// Three reads: two full buffers, then the rest with the token's end.
const std::string three_reads = pattern(600 * 1024);
const std::string two_reads = pattern(300 * 1024);

// A batch that takes every path: a token longer than the buffer, a short
// one, one rewritten in place, and a stale output.
std::vector<Entry> mixed()
{
    return {file("1.in", three_reads + " tail"),
            file("3.in", "  three\n"),
            dir("4.in"),
            file("5.in", "five"),
            file("6.in", two_reads + " rest"),
            hardlink(".6.in", "6.in"),
            file("7.in", "\tseven\t"),
            file(".7.in", "stale and longer"),
            file("8.in", "")};
}

// Every output of mixed() once it is stripped; the rest are empty. 6.in
// keeps its bytes: its long token went to a new .6.in.
std::map<std::string, std::string> mixed_outputs()
{
    return {{".1.in", three_reads},        {".3.in", "three"}, {".5.in", "five"}, {".6.in", two_reads},
            {"6.in", two_reads + " rest"}, {".7.in", "seven"}};
}

struct FaultCase {
    std::string name;
    std::vector<Entry> fixture;
    Inject fault; // with no call, the fault is the file-size limit or a FIFO's reader
    std::map<std::string, std::string> expect; // every other output is empty
    std::string reported = "";                 // the file named on stderr
    rlim_t file_limit = 0;                     // the run's RLIMIT_FSIZE, if not 0
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::vector<FaultCase> fault_cases()
{
    const std::vector<Entry> long_token = {file("1.in", three_reads + " tail")};
    const std::vector<Entry> in_place = {file("6.in", two_reads + " rest"), hardlink(".6.in", "6.in")};
    const auto both = [](const std::string& bytes) {
        return std::map<std::string, std::string>{{"6.in", bytes}, {".6.in", bytes}};
    };
    const std::vector<Entry> short_in_place = {file("5.in", "  five"), hardlink(".5.in", "5.in")};
    const std::map<std::string, std::string> short_kept = {{"5.in", "  five"}, {".5.in", "  five"}};
    std::vector<FaultCase> cases = {
        // A failed read is reported against the input, and a separate output
        // gets the part of the token read before it.
        {"read_fails_on_first_call",
         {file("5.in", "five six"), file("6.in", "six")},
         {"read", "5.in", 1},
         {{".6.in", "six"}},
         "5.in"},
        {"read_fails_on_last_call", {file("5.in", "five")}, {"read", "5.in", 2}, {{".5.in", "five"}}, "5.in"},
        {"long_read_fails_on_first_call", long_token, {"read", "1.in", 1}, {}, "1.in"},
        {"long_read_fails_on_middle_call",
         long_token,
         {"read", "1.in", 2},
         {{".1.in", three_reads.substr(0, buffer)}},
         "1.in"},
        {"long_read_fails_on_last_call",
         long_token,
         {"read", "1.in", 3},
         {{".1.in", three_reads.substr(0, 2 * buffer)}},
         "1.in"},
        // An output that is its input keeps every byte when a read fails.
        {"in_place_read_fails_on_first_call", short_in_place, {"read", "5.in", 1}, short_kept, "5.in"},
        {"in_place_read_fails_on_last_call", short_in_place, {"read", "5.in", 2}, short_kept, "5.in"},
        {"in_place_long_read_fails_on_middle_call",
         in_place,
         {"read", "6.in", 2},
         both(two_reads + " rest"),
         "6.in"},
        {"read_fails_with_another_error", {file("5.in", "five")}, {"read", "5.in", 1, ENOSPC}, {}, "5.in"},
        // Without the input's identity the output might be the input: it
        // is left alone.
        {"input_fstat_fails",
         {file("1.in", three_reads), file(".1.in", "stale")},
         {"fstat", "1.in"},
         {{".1.in", "stale"}},
         "1.in"},
        {"in_place_input_fstat_fails", in_place, {"fstat", "6.in"}, both(two_reads + " rest"), "6.in"},
        // An input that is there but cannot be opened is reported; its
        // output is emptied, unless it is the input itself.
        {"input_open_fails_eacces",
         {file("5.in", "five"), file(".5.in", "stale"), file("6.in", "six")},
         {"open", "5.in", 1, EACCES},
         {{".6.in", "six"}},
         "5.in"},
        {"input_open_fails_eio",
         {file("5.in", "five"), file(".5.in", "stale")},
         {"open", "5.in", 1, EIO},
         {},
         "5.in"},
        {"input_open_fails_eloop", {file("5.in", "five")}, {"open", "5.in", 1, ELOOP}, {}, "5.in"},
        {"input_open_fails_emfile", {file("5.in", "five")}, {"open", "5.in", 1, EMFILE}, {}, "5.in"},
        {"in_place_input_open_fails_eacces", short_in_place, {"open", "5.in", 1, EACCES}, short_kept, "5.in"},
        {"in_place_input_open_fails_eio",
         in_place,
         {"open", "6.in", 1, EIO},
         both(two_reads + " rest"),
         "6.in"},
        // Output failures name the output.
        {"output_open_fails",
         {file("5.in", "five"), file(".5.in", "stale")},
         {"open", ".5.in"},
         {{".5.in", "stale"}},
         ".5.in"},
        {"output_write_fails", {file("5.in", "five")}, {"write", ".5.in"}, {}, ".5.in"},
        {"output_write_moves_nothing",
         {file("5.in", "five"), file("6.in", "six")},
         {"write", ".5.in", 1, 0},
         {{".6.in", "six"}},
         ".5.in"},
        {"output_write_fails_mid_copy",
         long_token,
         {"write", ".1.in", 2},
         {{".1.in", three_reads.substr(0, buffer)}},
         ".1.in"},
        {"output_close_fails", {file("5.in", "five")}, {"close", ".5.in"}, {{".5.in", "five"}}, ".5.in"},
        {"output_fstat_fails", long_token, {"fstat", ".1.in"}, {}, ".1.in"},
        {"output_truncate_fails",
         {file("1.in", three_reads), file(".1.in", "stale")},
         {"ftruncate", ".1.in"},
         {{".1.in", "stale"}},
         ".1.in"},
        // Signals of a failed write do not end the run.
        {"output_fifo_reader_leaves",
         {file("7.in", pattern(1 << 20)), fifo(".7.in", 100), file("8.in", "eight")},
         {"", "", 0, EPIPE},
         {{".8.in", "eight"}},
         ".7.in"},
        {"output_over_the_file_size_limit",
         {file("1.in", pattern(300 * 1000)), file("2.in", "two"), file("3.in", "three")},
         {"", "", 0, EFBIG},
         {{".1.in", pattern(100 * 1024)}, {".2.in", "two"}, {".3.in", "three"}},
         ".1.in",
         100 * 1024},
        // Closing an input that has given its token loses nothing.
        {"input_close_fails", {file("5.in", "five ")}, {"close", "5.in"}, {{".5.in", "five"}}, ""},
        // An input and its output both fail: one line, for the first.
        {"input_and_output_fail_one_line",
         {file("5.in", "five"), dir(".5.in"), file("6.in", "six")},
         {"read", "5.in", 2},
         {{".6.in", "six"}},
         "5.in"},
    };
    // Interrupted calls are made again, or, for close, taken as done.
    const std::vector<std::tuple<std::string, std::string, int>> interruptible = {
        {"open", "1.in", 1},   {"open", ".1.in", 1},      {"open", ".5.in", 1},  {"read", "1.in", 2},
        {"read", "6.in", 2},   {"write", ".1.in", 2},     {"write", ".", 2},     {"write", ".5.in", 1},
        {"close", "1.in", 1},  {"close", ".1.in", 1},     {"close", ".5.in", 1}, {"fstat", "6.in", 1},
        {"fstat", ".1.in", 1}, {"ftruncate", ".1.in", 1}, {"open", ".", 1},      {"fchown", ".", 1},
        {"fchmod", ".", 1},    {"fsync", ".", 1},         {"rename", ".6.in", 1}};
    for (const auto& [call, name, nth] : interruptible) {
        const bool output = name[0] == '.';
        const std::string what = name == "." ? "new" : name.substr(output, name.find(".in") - output);
        cases.push_back({"interrupted_" + call + "_" + what + (output ? "_output" : "_input"),
                         mixed(),
                         {call, name, nth, EINTR},
                         mixed_outputs()});
    }
    // Short reads and writes, down to one byte, lose nothing.
    for (int most : {1, 3, 4099})
        cases.push_back({"reads_and_writes_of_" + std::to_string(most) + "_bytes",
                         mixed(),
                         {"", "", 0, 0, most},
                         mixed_outputs()});
    return cases;
}

class Faults : public testing::TestWithParam<FaultCase> {};

TEST_P(Faults, AreRetriedOrReported)
{
    SKIP_UNLESS_NATIVE();
    const FaultCase& c = GetParam();
    Scratch scratch;
    build(scratch, c.fixture);
    std::string injected;
    Outcome r;
    {
        FifoReaders readers(scratch, c.fixture);
        FileLimit limit(c.file_limit);
        r = run(scratch, c.fault, injected);
    }

    if (!c.fault.call.empty()) {
        EXPECT_EQ(injected, c.fault.call + " " + c.fault.file + "\n") << "the fault never struck";
    }
    EXPECT_EQ(r.status, c.reported.empty() ? 0 : 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.reported.empty() ? "" : report(c.reported, c.fault.error ? c.fault.error : EIO));
    for (const auto& [name, bytes] : c.expect)
        EXPECT_TRUE(slurp(scratch.work() / name) == bytes)
            << name << " holds " << fs::file_size(scratch.work() / name) << " bytes";
    for (int i = 1; i <= 100; ++i) {
        const fs::path p = scratch.work() / output_name(i);
        if (!c.expect.count(output_name(i)) && fs::is_regular_file(p)) {
            EXPECT_EQ(slurp(p), "") << output_name(i);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Faults, testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return info.param.name; });

// The names in a directory that a run may leave: the fixture's, and outputs.
// A new file that outlives its run would show here.
std::set<std::string> strays(const fs::path& dir, const std::vector<Entry>& fixture)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    for (const auto& e : fixture)
        names.erase(e.name);
    for (int i = 1; i <= 100; ++i)
        names.erase(output_name(i));
    return names;
}

// Fails each of the run's file calls in turn, with EIO and with EINTR. Every
// run must either be right throughout, silently, or report the one file the
// fault struck, with exit status 1, and leave every other output right. The
// struck index's output then holds part of its token, or what it held before;
// an output that is its own input holds either its old bytes or the token.
TEST(Faults, SweepFindsNoSilentWrongOutput)
{
    SKIP_UNLESS_NATIVE();
    const auto fixture = mixed();
    const auto right = mixed_outputs();
    const auto before = [&] {
        Scratch scratch;
        build(scratch, fixture);
        return listing(scratch.work());
    }();
    for (int error : {EIO, EINTR}) {
        int struck = 0;
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(strerrorname_np(error)) + " at call " + std::to_string(nth));
            Scratch scratch;
            build(scratch, fixture);
            std::string injected;
            const Outcome r = run(scratch, Inject{"any", "", nth, error}, injected);
            if (injected.empty())
                break;
            ++struck;
            const std::string call = injected.substr(0, injected.find(' '));
            const std::string name = injected.substr(call.size() + 1, injected.size() - call.size() - 2);
            // The new file that replaces .6.in goes by the directory's name,
            // or by a name of its own beginning with ".6.in".
            const bool fresh = name == "." || name.find(".tokstrip-") != std::string::npos;
            const int index = fresh ? 6 : std::stoi(name.substr(name[0] == '.'));
            const std::string blamed = fresh ? ".6.in" : name;

            EXPECT_EQ(r.out, "");
            const bool reported = r.status != 0 || !r.err.empty();
            if (reported) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, report(blamed, error)) << injected;
                EXPECT_NE(error, EINTR) << "an interrupted call was reported: " << injected;
            }
            for (int i = 1; i <= 100; ++i) {
                const std::string out = output_name(i);
                const std::string got = slurp(scratch.work() / out);
                const std::string want = right.count(out) ? right.at(out) : "";
                const std::string old = before.count(out) ? before.at(out) : "";
                if (!reported || i != index) {
                    EXPECT_TRUE(got == want) << out << " is wrong after " << injected;
                } else if (i == 6) {
                    EXPECT_TRUE(got == want || got == old) << out << " is damaged after " << injected;
                } else {
                    EXPECT_TRUE(want.compare(0, got.size(), got) == 0 || got == old)
                        << out << " holds bytes not of its token after " << injected;
                }
            }
            EXPECT_TRUE(slurp(scratch.work() / "6.in") == right.at("6.in")) << "6.in after " << injected;
            EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{}) << injected;
        }
        EXPECT_GT(struck, 300) << "the sweep reached too few calls";
        std::cout << "[ sweep    ] " << strerrorname_np(error) << " at each of " << struck << " calls\n";
    }
}

// A long token whose output is its own input, behind leading whitespace.
// `link` makes .1.in a hard link or a symlink to 1.in.
const std::string in_place_old = big(4096, '\n') + three_reads + " tail\n";

std::vector<Entry> in_place_fixture(Entry::Kind link)
{
    return {file("1.in", in_place_old), {link, ".1.in", "1.in"}, file("2.in", "two")};
}

struct InPlaceCase {
    std::string name;
    Inject fault;
    std::string reported = ""; // empty for a run that must succeed
    rlim_t file_limit = 0;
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
    Scratch scratch;
    const auto fixture = in_place_fixture(link);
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
    EXPECT_EQ(r.err, c.reported.empty() ? "" : report(c.reported, c.fault.error));
    EXPECT_EQ(r.status, c.reported.empty() ? 0 : 1);
    EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");

    const std::string written = link == Entry::Symlink ? "1.in" : ".1.in";
    const std::string kept = link == Entry::Symlink ? "" : "1.in";
    EXPECT_TRUE(slurp(scratch.work() / written) == (c.reported.empty() ? three_reads : in_place_old))
        << written;
    if (!kept.empty()) {
        EXPECT_TRUE(slurp(scratch.work() / kept) == in_place_old) << kept;
    }
    EXPECT_EQ(fs::is_symlink(scratch.work() / ".1.in"), link == Entry::Symlink);
    EXPECT_EQ(fs::status(scratch.work() / written).permissions(), fs::perms(0640));
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

std::vector<InPlaceCase> in_place_cases()
{
    // Reads of 1.in: two fill the buffer, after the whitespace; then a full
    // one, and the last, which finds the token's end.
    return {
        {"succeeds", {}},
        {"without_unnamed_files_succeeds", {"open", ".", 1, EOPNOTSUPP}},
        {"first_read_fails", {"read", "1.in", 1}, "1.in"},
        {"middle_read_fails", {"read", "1.in", 3}, "1.in"},
        {"last_read_fails", {"read", "1.in", 4}, "1.in"},
        {"new_file_cannot_be_made", {"open", ".", 1, EACCES}, ".1.in"},
        {"new_file_cannot_be_written", {"write", ".", 2, ENOSPC}, ".1.in"},
        {"new_file_over_the_file_size_limit", {"", "", 0, EFBIG}, ".1.in", 400 * 1024},
        {"new_file_cannot_be_flushed", {"fsync", ".", 1}, ".1.in"},
        {"new_file_cannot_be_linked", {"linkat", "", 1}, ".1.in"},
        {"rename_fails", {"rename", "", 1}, ".1.in"},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, InPlace,
                         testing::Combine(testing::Values(Entry::Hardlink, Entry::Symlink),
                                          testing::ValuesIn(in_place_cases())),
                         [](const auto& info) {
                             return (std::get<0>(info.param) == Entry::Hardlink ? "hardlink_"s
                                                                                : "symlink_"s) +
                                    std::get<1>(info.param).name;
                         });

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
            // An unnamed file shows in /proc as "#inode (deleted)".
            bool writing = false;
            const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
            for (int tries = 0; !writing && tries < 20000; ++tries) {
                std::error_code ec;
                for (const auto& fd : fs::directory_iterator(fds, ec)) {
                    const std::string target = fs::read_symlink(fd.path(), ec).string();
                    writing = writing || target.find("(deleted)") != std::string::npos;
                }
                if (ec)
                    break;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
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

} // namespace

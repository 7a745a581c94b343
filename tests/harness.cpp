// The suite's harness: see harness.hpp.
#include "harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace suite {

std::string program()
{
    const char* env = std::getenv("TOKSTRIP_PROGRAM");
    return env && *env ? env : TOKSTRIP_PROGRAM;
}

// The launcher's words come joined by '|'.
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

std::string with(std::string text, const std::string& key, const std::string& value)
{
    for (std::size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size())
        text.replace(at, key.size(), value);
    return text;
}

Scratch::Scratch()
{
    std::string tmpl = (fs::temp_directory_path() / "tokstrip-test-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    fs::create_directory(work());
}

Scratch::~Scratch()
{
    std::error_code ec;
    fs::remove_all(root_, ec);
}

namespace {

// Wine maps a few regions at fixed addresses as it starts a program, the
// shared user data at 0x7ffe0000 among them, and fails the start where the
// kernel's random placement of the process's own mappings has taken one
// ("failed to map the shared user data: c0000018"): now and then, a run
// that never began. Every process this suite starts, and all that Wine
// starts for them, inherit this one's address randomization: off, each
// starts with the one layout, in which Wine starts. A system that refuses
// the setting keeps its randomization.
[[maybe_unused]] const bool wine_layout_fixed = [] {
    if (!windows || launcher().empty())
        return false;
    const int now = personality(0xffffffff);
    return now != -1 && personality(unsigned(now) | ADDR_NO_RANDOMIZE) != -1;
}();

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

} // namespace

namespace {

// The processes started here and not yet collected: the only ones, with
// their descendants, that a test may signal. Tests start runs from several
// threads at once.
std::mutex started_lock;
std::set<pid_t> started;
// The Windows programs that program_pid() found, which Wine starts outside
// the tree of their loader: each with its loader and the directory it runs in.
struct found_program {
    pid_t loader;
    fs::path work;
};
std::map<pid_t, found_program> found;

// Whether a found program is still the one found: its loader not yet
// collected, and the process still in the scratch directory.
bool still_found(pid_t pid)
{
    const auto f = found.find(pid);
    if (f == found.end() || !started.count(f->second.loader))
        return false;
    std::error_code gone;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", gone) == f->second.work && !gone;
}

// The parent of a process, or 0 once it is gone.
pid_t parent_of(pid_t pid)
{
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(paren + 2));
    char state = 0;
    pid_t ppid = 0;
    fields >> state >> ppid;
    return ppid;
}

// Starts the program, after `loader` (the words that load the fault library
// into a Windows program): see start() below.
pid_t start_program(const Scratch& scratch, std::vector<std::string> args, const std::vector<std::string>& settings,
                    std::vector<std::string> wrapper, int cwd, const std::vector<std::string>& loader)
{
    std::vector<std::string> argv = std::move(wrapper);
    for (const auto& word : launcher())
        argv.push_back(word);
    argv.insert(argv.end(), loader.begin(), loader.end());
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
    if (cwd >= 0)
        posix_spawn_file_actions_addfchdir_np(&actions, cwd);
    else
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
    if (spawned != 0)
        return -1;
    const std::lock_guard<std::mutex> hold(started_lock);
    started.insert(pid);
    return pid;
}

} // namespace

pid_t start(const Scratch& scratch, std::vector<std::string> args, const std::vector<std::string>& settings,
            std::vector<std::string> wrapper, int cwd)
{
    return start_program(scratch, std::move(args), settings, std::move(wrapper), cwd, {});
}

bool faults_reach_program() { return launcher().empty() || (windows && *TOKSTRIP_INJECT); }

bool ended(pid_t pid)
{
    siginfo_t info{};
    return pid <= 0 || waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

pid_t program_pid(const Scratch& scratch, pid_t pid)
{
    if (!windows || launcher().empty())
        return pid;
    // The program runs as a process of its own under the loader, in the
    // scratch directory. Wine takes its time to start one, the more so on
    // a loaded machine: the look goes on for as long as the loader runs.
    const fs::path work = fs::canonical(scratch.work());
    for (bool last = false; !last;) {
        last = ended(pid);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == pid)
                continue;
            std::error_code gone;
            if (fs::read_symlink(e.path() / "cwd", gone) != work || gone)
                continue;
            const std::string cmdline = slurp(e.path() / "cmdline");
            if (cmdline.find(fs::path(program()).filename().string()) != std::string::npos &&
                cmdline.find(fs::path(TOKSTRIP_INJECT).filename().string()) == std::string::npos) {
                const pid_t program = std::stoi(name);
                const std::lock_guard<std::mutex> hold(started_lock);
                found[program] = {pid, work};
                return program;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the loader " << pid << " ended, and no program of its own was found running";
    return -1;
}

bool send_signal(pid_t pid, int sig)
{
    if (pid <= 0) {
        ADD_FAILURE() << "refused to send signal " << sig << " to pid " << pid
                      << ": no process of the test's own was found";
        return false;
    }
    {
        const std::lock_guard<std::mutex> hold(started_lock);
        if (still_found(pid))
            return kill(pid, sig) == 0;
    }
    // Up the tree to a process started here; a chain of a few hops at most.
    for (pid_t p = pid; p > 1; p = parent_of(p)) {
        const std::lock_guard<std::mutex> hold(started_lock);
        if (started.count(p))
            return kill(pid, sig) == 0;
    }
    ADD_FAILURE() << "refused to send signal " << sig << " to pid " << pid
                  << ": it is no process that the test started";
    return false;
}

Outcome finish(const Scratch& scratch, pid_t pid)
{
    Outcome r;
    int status = 0;
    struct rusage usage {};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        {
            const std::lock_guard<std::mutex> hold(started_lock);
            started.erase(pid);
            std::erase_if(found, [&](const auto& f) { return f.second.loader == pid; });
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.max_rss_kib = usage.ru_maxrss;
    }
    r.out = slurp(scratch.root() / "stdout");
    r.err = slurp(scratch.root() / "stderr");
    return r;
}

Outcome run(const Scratch& scratch, std::vector<std::string> args, const std::vector<std::string>& settings,
            std::vector<std::string> wrapper)
{
    return finish(scratch, start(scratch, std::move(args), settings, std::move(wrapper)));
}

std::string windows_words(unsigned code)
{
    static const std::map<unsigned, std::string> said = {
        {1, "Invalid function"},
        {2, "File not found"},
        {4, "Too many open files"},
        {5, "Access denied"},
        {6, "Invalid handle"},
        {8, "Not enough memory"},
        {17, "Not same device"},
        {19, "Write protected"},
        {32, "Sharing violation"},
        {33, "Lock violation"},
        {50, "Request not supported"},
        {80, "File exists"},
        {87, "Invalid parameter"},
        {109, "Broken pipe"},
        {112, "Disk full"},
        {145, "Directory is not empty"},
        {206, "File name is too long"},
        {267, "Directory name invalid"},
        {998, "No access to memory location"},
        {1117, "I/O device error"},
        {1314, "Privilege not held"},
        {1920, "The file cannot be accessed"},
        {1921, "The filename cannot be resolved"},
    };
    const auto found = said.find(code);
    return found != said.end() ? found->second : printed(message::windows_error, static_cast<unsigned long>(code));
}

std::string words(int error)
{
    if (!windows)
        return std::strerror(error);
    // The Windows error that stands for each errno, as the Windows fault
    // library fails a call with it and the program reports it.
    static const std::map<int, unsigned> code = {
        {EPERM, 1314},  {ENOENT, 2},   {EIO, 1117},    {EBADF, 6},       {ENOMEM, 8},     {EACCES, 5},
        {EEXIST, 80},   {EXDEV, 17},   {ENOTDIR, 267}, {EINVAL, 87},     {EMFILE, 4},     {ETXTBSY, 32},
        {ENOSPC, 112},  {EROFS, 19},   {EPIPE, 109},   {ENAMETOOLONG, 206}, {ENOTEMPTY, 145}, {ELOOP, 1921},
        {EOPNOTSUPP, 50},
    };
    const auto found = code.find(error);
    return found != code.end() ? windows_words(found->second) : std::strerror(error);
}

std::string printed(const char* format, ...)
{
    std::va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    std::string text(std::size_t(std::vsnprintf(nullptr, 0, format, args)), '\0');
    va_end(args);
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    std::string out;
    for (const char c : text)
        out += c == '\n' ? std::string(eol()) : std::string(1, c);
    return out;
}

std::string about(const std::string& name)
{
    const std::string line = printed(message::failed, name.c_str(), "");
    return line.substr(0, line.size() - std::strlen(eol()));
}

std::string report(const std::string& name, int error)
{
    return printed(message::failed, name.c_str(), words(error).c_str());
}

std::string windows_report(const std::string& name, unsigned code)
{
    return printed(message::failed, name.c_str(), windows_words(code).c_str());
}

std::string refused_report(const std::string& name, int error)
{
    return printed(message::refused, name.c_str(), words(error).c_str());
}

std::string left_report(sys::leftover holds, const std::string& output, const std::string& path)
{
    return printed(message::left[int(holds)], output.c_str(), path.c_str());
}

std::string unflushed_report(const std::string& where, int error)
{
    return printed(message::not_flushed, where.c_str(), words(error).c_str());
}

std::string output_name(int i) { return std::string(".").append(std::to_string(i)).append(".in"); }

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
        case Entry::File: spit(p, *e.data); break;
        case Entry::Dir: fs::create_directory(p); break;
        case Entry::Symlink: fs::create_symlink(*e.data, p); break;
        case Entry::Hardlink: fs::create_hard_link(scratch.work() / *e.data, p); break;
        case Entry::Fifo: ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); break;
        }
    }
}

void release(const fs::path& fifo, int mode, const std::atomic<bool>& done)
{
    while (!done) {
        const int fd = open(fifo.c_str(), mode | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Entry fifo(std::string name, std::size_t take)
{
    return {Entry::Fifo, std::move(name), std::to_string(take)};
}

FifoReaders::FifoReaders(const Scratch& scratch, const std::vector<Entry>& fixture)
{
    for (const auto& e : fixture)
        if (e.kind == Entry::Fifo)
            readers_.emplace_back(scratch.work() / e.name, std::stoul(*e.data));
}

FifoReaders::Reader::Reader(fs::path p, std::size_t take) : path(std::move(p))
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

FifoReaders::Reader::~Reader()
{
    release(path, O_WRONLY, done);
    thread.join();
}

namespace {
rlim_t windows_room = 0;
}

FileLimit::FileLimit(rlim_t bytes)
{
    windows_room = windows ? bytes : 0;
    getrlimit(RLIMIT_FSIZE, &saved_);
    if (windows)
        return;
    if (bytes == 0)
        return;
    struct rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
}

FileLimit::~FileLimit()
{
    windows_room = 0;
    setrlimit(RLIMIT_FSIZE, &saved_);
}

std::string big(std::size_t n, char c) { return std::string(n, c); }

std::string pattern(std::size_t n)
{
    std::string t(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        t[i] = char('!' + (i * 7 + i / 4096) % 64);
    return t;
}

std::map<std::string, std::string> listing(const fs::path& dir)
{
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::directory_iterator(dir))
        entries[e.path().filename().string()] = e.is_regular_file() ? slurp(e.path()) : "";
    return entries;
}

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


pid_t start(const Scratch& scratch, const Inject& fault, std::vector<std::string> wrapper)
{
    const fs::path log = scratch.root() / "fault.log";
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A Windows program gets the library from the loader; the settings are
    // the same.
    std::vector<std::string> loader;
    if (windows)
        loader = {TOKSTRIP_INJECT, TOKSTRIP_FAULT};
    // Under an emulator the library would be loaded into the emulator, a
    // host program that it was never meant for, and reach no emulated call.
    const std::string preload = launcher().empty() ? TOKSTRIP_FAULT : "";
    return start_program(scratch, {},
                 {windows ? "FAULT_LOADED=1"s : "LD_PRELOAD=" + preload, "FAULT_CALL=" + fault.call, "FAULT_FILE=" + fault.file,
                  "FAULT_NTH=" + (fault.nths.empty() ? std::to_string(fault.nth) : fault.nths),
                  "FAULT_EVERY="s + (fault.every ? "1" : "0"), "FAULT_ERRNO=" + (fault.errors.empty() ? std::to_string(fault.error) : fault.errors),
                  "FAULT_SHORT=" + std::to_string(fault.shorten), "FAULT_LOG=" + log.string(),
                  "FAULT_SWAP=" + fault.swap, "FAULT_SWAP_TO=" + fault.swap_to,
                  "FAULT_PAUSE=" + std::to_string(fault.pause_ms), "FAULT_RELEASE=" + fault.release,
                  "FAULT_WINERROR=" + fault.winerror, "FAULT_REMOTE="s + (fault.remote ? "1" : ""),
                  "FAULT_ROOM=" + std::to_string(windows_room), "FAULT_OPEN_MAX=" + std::to_string(fault.open_max),
                  "FAULT_PID=" + (scratch.root() / "fault.pid").string(),
                  "FAULT_PATH_PAST=" + (fault.path_past < 0 ? ""s : std::to_string(fault.path_past)),
                  "INJECT_CTRL_C="s + (fault.ctrl_c_ignored ? "ignored" : ""),
                  "FAULT_KEEP_MARK=" + fault.keep_mark,
                  // The sanitizer runtime wants to be loaded first.
                  "ASAN_OPTIONS="s + (asan ? asan + ":"s : "") + "verify_asan_link_order=0"},
                 std::move(wrapper), -1, loader);
}

long windows_pid(const Scratch& scratch, pid_t loader)
{
    // The fault library says it as it is loaded, which under Wine on a
    // loaded machine may take seconds: the wait lasts while the loader runs.
    const fs::path said = scratch.root() / "fault.pid";
    for (bool last = false; !last;) {
        last = ended(loader);
        const std::string pid = fs::exists(said) ? slurp(said) : "";
        if (!pid.empty())
            return std::stol(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the loader " << loader << " ended, and the program's fault library never said its pid";
    return -1;
}

Outcome run(const Scratch& scratch, const Inject& fault, std::string& injected)
{
    const Outcome r = finish(scratch, start(scratch, fault));
    const fs::path log = scratch.root() / "fault.log";
    injected = slurp(log);
    fs::remove(log);
    fs::remove(scratch.root() / "fault.pid");
    return r;
}

} // namespace suite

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

#include <sstream>

namespace suite {
namespace {

const std::string long_token = pattern(300 * 1024);

#define SKIP_UNLESS_WINDOWS()                                                                                \
    if (!windows)                                                                                            \
    GTEST_SKIP() << "Windows paths, under Wine"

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
            spit(p, e.data);
        else if (e.kind == Entry::Symlink)
            fs::create_symlink(e.data, p);
        else
            fs::create_hard_link(dir / e.data, p);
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
        const bool reported = r.err.find("tokstrip: " + blame.at(name) + ": ") != std::string::npos;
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
        EXPECT_TRUE(one == "one" || (one == " one\n" && r.err.find(".1.in") != std::string::npos)) << r.err;
        EXPECT_TRUE(two == long_token || (two.size() == long_token.size() + 2 && r.err.find(".2.in") != std::string::npos))
            << r.err;
        EXPECT_EQ(r.status, r.err.empty() ? 0 : 1);
        EXPECT_EQ(strays(dir, {file("a.in", ""), file("b.in", "")}), std::set<std::string>{});
        std::vector<Entry> listed = fixture;
        listed.push_back(suite::dir(std::string(60, 'p')));
        EXPECT_EQ(strays(scratch.work(), listed), std::set<std::string>{});
        std::cout << "[ length   ] " << length << ": " << (r.err.empty() ? "rewritten\n" : r.err);
    }
}

// Read-only files (on Linux, files without write permission): each is
// rewritten or reported.
TEST(Windows, ReadOnlyFiles)
{
    SKIP_UNLESS_WINDOWS();
    Scratch scratch;
    check_pairs(scratch, scratch.work() / "ro", true);
}

// Another Windows program has the file open and will not let it be
// replaced: the replacement fails, is reported, and leaves nothing behind.
TEST(Windows, FileHeldOpenByAnotherProgram)
{
    SKIP_UNLESS_WINDOWS();
    Scratch scratch;
    const std::vector<Entry> fixture = {file("1.in", " held "), symlink(".1.in", "1.in"), file("2.in", "two")};
    build(scratch, fixture);
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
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
    EXPECT_EQ(r.err.substr(0, 17), "tokstrip: .1.in: ") << r.err;
    EXPECT_EQ(slurp(scratch.work() / "1.in"), " held ");
    EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

} // namespace
} // namespace suite

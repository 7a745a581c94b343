// In place: an output that is its own input, by a hard link or a symlink,
// is replaced whole by a new file. Faults at each step, outputs that are
// their input by reversed, chained or mounted links, a batch within few open
// files, and what a failed rewrite or an earlier run leaves beside a file.
#include "in_place.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>

namespace suite {
namespace {

using namespace in_place;

// A token that begins its file, which a directory that takes no new file
// lets the run cut the file down to; and one that begins its file but is
// longer than the buffer, which the run would have to read from the file as
// it cut it.
const std::string leading_old = "short\n tail\n";
const std::string long_leading_old = long_token + " tail\n";

struct InPlaceCase {
    std::string name;
    bool is_long;
    Inject fault;
    std::string reported = ""; // empty for a run that must succeed
    rlim_t file_limit = 0;
    // The file begins with the token (leading_old), and the new file could
    // not be made: a symlinked pair is cut to the token, and a hard-linked
    // one, whose other name a cut would change too, is reported as `refused`
    // and kept. A long token (long_leading_old) is never cut.
    bool leading = false;
    // A fault that strikes after the cut: the file holds the token, and the
    // failure is reported.
    bool cut_then_failed = false;
    // A fault that strikes the directory's flush, after the rename: the file
    // holds the token, and the run says that its directory could not be
    // flushed.
    bool flush_failed = false;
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
    if (windows && c.flush_failed && c.fault.call == "opendir")
        GTEST_SKIP() << "the Windows program opens no directory to flush";
    if (windows && c.fault.call == "xattr" && c.fault.error == ENOTSUP)
        GTEST_SKIP() << "a file system without extended attributes is Linux's case; the Windows program carries "
                        "a DACL, which every file has";
    // The new file is closed only once it has its place, flushed, where a
    // failed close can lose nothing.
    std::string reported = c.fault.call == "close" && c.fault.file == "." ? "" : c.reported;
    // An owner and group that the new file has already are not given
    // again: only an original of another owner's makes the call.
    const bool given_away = !windows && c.fault.call == "fchown";
    if (given_away && geteuid() != 0)
        GTEST_SKIP() << "the new file takes the owner and group it has already without a call: giving 1.in "
                        "another owner, for the call to fail, needs root";
    const int error = c.fault.error ? c.fault.error : EIO;
    // The directory's refusal: the first of the listed errors, where there
    // are several. An input that fails first is what is reported.
    const bool input_fails = c.reported == "1.in";
    const int refused = !c.leading || link != Entry::Hardlink || input_fails ? 0
                        : c.fault.errors.empty()                           ? error
                                                                           : std::stoi(c.fault.errors);
    if (refused)
        reported = ".1.in";
    // A directory that takes no new file is named as the cause.
    const int cause = refused ? refused : error;
    const bool by_directory =
        (refused || (!input_fails && !reported.empty() && c.fault.call == "open" && c.fault.file == ".")) &&
        (cause == EACCES || cause == EROFS);
    const std::string& old = c.leading ? (c.is_long ? long_leading_old : leading_old) : c.is_long ? long_old : short_old;
    const std::string& token = c.is_long ? long_token : short_token;
    Scratch scratch;
    const std::vector<Entry> fixture = {file("1.in", old), {link, ".1.in", "1.in"}, file("2.in", "two")};
    build(scratch, fixture);
    fs::permissions(scratch.work() / "1.in", fs::perms(0640));
    if (given_away) {
        ASSERT_EQ(chown((scratch.work() / "1.in").c_str(), 65534, 65534), 0);
    }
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
    EXPECT_EQ(r.err, reported.empty()   ? ""
                     : c.flush_failed ? unflushed_report(windows ? reported : ".", error)
                     : by_directory   ? refused_report(reported, refused ? refused : error)
                                      : report(reported, refused ? refused : error));
    EXPECT_EQ(r.status, reported.empty() ? 0 : 1);
    EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");

    const std::string written = link == Entry::Symlink ? "1.in" : ".1.in";
    const bool rewritten = (c.cut_then_failed && !refused) || c.flush_failed;
    EXPECT_TRUE(slurp(scratch.work() / written) == (reported.empty() || rewritten ? token : old)) << written;
    if (link == Entry::Hardlink) {
        EXPECT_TRUE(slurp(scratch.work() / "1.in") == old) << "1.in";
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
        {"new_file_over_the_file_size_limit", true, {"", "", 0, outgrown}, ".1.in", between_long_tokens},
        {"long_directory_refuses_new_file", true, {.call = "open", .file = ".", .error = EACCES, .nths = refused}, ".1.in"},
        // Where the directory takes no new file, the file itself is all
        // there is to change: it is cut down to the token, where that
        // leaves exactly the token. Behind whitespace the token would have
        // to be written into it, which nothing makes atomic: refused.
        {"short_directory_refuses_new_file", false, {.call = "open", .file = ".", .error = EACCES, .nths = refused}, ".1.in"},
        {"short_read_only_directory", false, {"open", ".", 1, EROFS}, ".1.in"},
        {"leading_directory_refuses_new_file", false, {.call = "open", .file = ".", .error = EACCES, .nths = refused}, "", 0, true},
        {"leading_read_only_directory", false, {"open", ".", 1, EROFS}, "", 0, true},
        {"leading_cut_fails",
         false,
         {.call = "open,ftruncate", .file = ".,*", .error = EIO, .nths = "1,1", .errors = std::to_string(EROFS) + ",5"},
         ".1.in",
         0,
         true},
        {"leading_cut_cannot_be_flushed",
         false,
         {.call = "open,fsync", .file = ".,*", .error = EIO, .nths = "1,1", .errors = std::to_string(EROFS) + ",5"},
         ".1.in",
         0,
         true,
         true},
        // A token longer than the buffer is not cut either, though it
        // begins the file.
        {"long_leading_directory_refuses_new_file",
         true,
         {.call = "open", .file = ".", .error = EACCES, .nths = refused},
         ".1.in",
         0,
         true},
        {"short_new_file_cannot_be_made", false, {"open", ".", 1, EMFILE}, ".1.in"},
        // Only a directory that takes no new file leaves the file itself to
        // cut: any other failure to make the new file is reported.
        {"leading_new_file_cannot_be_made", false, {"open", ".", 1, EMFILE}, ".1.in", 0, true},
        {"short_write_fails", false, {"write", ".", 1, EIO}, ".1.in"},
        {"short_disk_full", false, {"write", ".", 1, ENOSPC}, ".1.in"},
        {"short_write_moves_nothing", false, {"write", ".", 1, 0}, ".1.in"},
        // An input that cannot be read leaves nothing to write into the
        // file itself, and the file is left alone.
        {"short_unreadable_in_directory_refusing_new_file",
         false,
         {.call = "open,open", .file = "1.in,.", .error = EACCES, .nths = "1,1", .errors = std::to_string(EACCES) + "," + std::to_string(EACCES)},
         "1.in"},
        // Nor is a file whose token begins it cut to what was read before
        // a read failed.
        {"leading_read_fails_in_directory_refusing_new_file",
         false,
         {.call = "read,open", .file = "1.in,.", .error = EIO, .nths = "1," + (windows ? "1:2"s : "1"s), .errors = std::to_string(EIO) + "," + std::to_string(EACCES)},
         "1.in",
         0,
         true},
    };
    // The cut's own descriptor is the third of the output's that the POSIX
    // program closes: the one for writing goes as the lease is taken, the
    // one for reading as the cut takes its own. Its failure comes once the
    // file holds the token, flushed, and is reported all the same.
    if (!windows)
        cases.push_back({"leading_cut_cannot_be_closed",
                         false,
                         {.call = "open,close", .file = ".,.1.in", .error = EIO, .nths = "1,3", .errors = std::to_string(EROFS) + ",5"},
                         ".1.in",
                         0,
                         true,
                         true});
    for (bool is_long : {false, true}) {
        const std::string size = is_long ? "long_" : "short_";
        const std::vector<InPlaceCase> each = {
            {"succeeds", is_long, {}},
            {"without_unnamed_files_succeeds", is_long, {"open", ".", 1, EOPNOTSUPP}},
            {"new_file_cannot_be_written", is_long, {"write", ".", is_long ? 2 : 1, ENOSPC}, ".1.in"},
            {"owner_cannot_be_set", is_long, {"fchown", ".", 1}, ".1.in"},
            {"attributes_cannot_be_read", is_long, {"xattr", "", 1}, ".1.in"},
            // A file system that keeps no extended attributes has none to carry.
            {"attributes_not_supported", is_long, {.call = "xattr", .file = "", .error = ENOTSUP, .nths = "1,2"}},
            {"bits_cannot_be_set", is_long, {"fchmod", ".", 1}, ".1.in"},
            {"new_file_cannot_be_flushed", is_long, {"fsync", ".", 1}, ".1.in"},
            {"new_file_cannot_be_closed", is_long, {"close", ".", 1}, ".1.in"},
            {"new_file_cannot_be_linked", is_long, {"linkat", "", 1}, ".1.in"},
            {"output_cannot_be_checked", is_long, {"stat", "", 1}, ".1.in"},
            {"rename_fails", is_long, {"rename", "", 1}, ".1.in"},
            // The second fsync and the second open of "." are the
            // directory's, once the new file (the first) has its place. On
            // Windows the second fsync is the new file's own, through its
            // handle once it has the name, which stands for the directory's.
            {"directory_cannot_be_flushed", is_long, {"fsync", ".", 2}, ".1.in", 0, false, false, true},
            {"directory_cannot_be_opened_to_flush", is_long, {"opendir", ".", 1}, ".1.in", 0, false, false, true},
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
            each.push_back({"over_the_file_size_limit", is_long, {}, ".1.in", outgrown, between_long_tokens});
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

// Both names lead to one file directly under the root, /tokstrip-test-...:
// its directory is "/" itself, which the walk of the links must open as
// such. The file is made there for the test, and removed afterwards.
TEST(Chained, LinksToAFileDirectlyUnderTheRoot)
{
    if (windows)
        GTEST_SKIP() << "the Windows program walks no links itself: the system gives it the file's final path";
    if (geteuid() != 0)
        GTEST_SKIP() << "a file directly under / needs root";
    if (!launcher().empty())
        GTEST_SKIP() << launcher().front() << " takes an absolute path into its own root of the target's libraries";
    for (bool is_long : {false, true}) {
        SCOPED_TRACE(is_long ? "long" : "short");
        const std::string& old = is_long ? long_old : short_old;
        const std::string& token = is_long ? long_token : short_token;
        std::string made = "/tokstrip-test-XXXXXX";
        const int fd = mkstemp(made.data());
        if (fd < 0)
            GTEST_SKIP() << "no file can be made under /: " << std::strerror(errno);
        close(fd);
        const std::unique_ptr<const char, void (*)(const char*)> removed(made.c_str(),
                                                                      [](const char* p) { unlink(p); });
        const auto beside = [] {
            std::set<std::string> names;
            for (const auto& e : fs::directory_iterator("/"))
                if (e.path().filename().string().rfind(".tokstrip-", 0) == 0)
                    names.insert(e.path().filename().string());
            return names;
        };
        const std::set<std::string> before = beside();
        spit(made, old);
        fs::permissions(made, fs::perms(0644));
        Scratch scratch;
        const std::vector<Entry> fixture = {symlink("1.in", made), symlink(".1.in", made)};
        build(scratch, fixture);
        const Outcome r = run(scratch);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(slurp(made) == token) << made << " holds " << fs::file_size(made) << " bytes";
        EXPECT_EQ(fs::status(made).permissions(), fs::perms(0644));
        EXPECT_EQ(fs::read_symlink(scratch.work() / ".1.in"), made);
        EXPECT_EQ(beside(), before);
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
}

// A device node that is both the input and the output, by two names of one
// node, is no file to replace: only a regular file is ever replaced. The
// token, empty from a null device, goes to the device, which stays one.
TEST(Device, NodeThatIsItsOwnOutputStaysANode)
{
    if (windows)
        GTEST_SKIP() << "POSIX device nodes";
    if (geteuid() != 0)
        GTEST_SKIP() << "mknod needs root";
    for (Entry::Kind link : {Entry::Hardlink, Entry::Symlink}) {
        SCOPED_TRACE(link == Entry::Hardlink ? "hard link" : "symlink");
        Scratch scratch;
        const fs::path node = scratch.work() / "1.in";
        // The null device's numbers, 1 and 3, on Linux.
        ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
        if (const int fd = open(node.c_str(), O_RDONLY); fd >= 0)
            close(fd);
        else
            GTEST_SKIP() << "a device node here cannot be opened (" << std::strerror(errno)
                         << "): the scratch directory's file system is mounted nodev";
        const std::vector<Entry> fixture = {{link, ".1.in", "1.in"}, file("2.in", "two")};
        build(scratch, fixture);
        struct stat before {};
        ASSERT_EQ(stat(node.c_str(), &before), 0);
        const Outcome r = run(scratch);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        for (const char* name : {"1.in", ".1.in"}) {
            struct stat st {};
            ASSERT_EQ(stat((scratch.work() / name).c_str(), &st), 0) << name;
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << name << " is no device node";
            EXPECT_EQ(st.st_ino, before.st_ino) << name;
            EXPECT_EQ(st.st_rdev, before.st_rdev) << name;
        }
        EXPECT_EQ(fs::is_symlink(scratch.work() / ".1.in"), link == Entry::Symlink);
        EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
        EXPECT_EQ(strays(scratch.work(), {file("1.in", ""), {link, ".1.in", "1.in"}, file("2.in", "")}),
                  std::set<std::string>{});
    }
}

// .1.in is 1.in itself, bound over it in a mount namespace of the run's own:
// no name or link tells, only the identity of the open files. The file
// cannot be renamed over, so it is reported and keeps its bytes. A file
// that its user may write but not read is known by its name alone: it is
// reported, and not cut as another file would be.
TEST(Bound, OutputMountedOverTheInputIsNeverCut)
{
    if (windows)
        GTEST_SKIP() << "POSIX mounts";
    if (geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "a bind mount needs root and unshare -m";
    struct Case {
        const char* name;
        bool is_long, unreadable;
    };
    for (const Case& c : {Case{"short", false, false}, Case{"long", true, false}, Case{"unreadable", false, true}}) {
        SCOPED_TRACE(c.name);
        const std::string& old = c.is_long ? long_old : short_old;
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", old), file(".1.in", ""), file("2.in", "two")};
        build(scratch, fixture);
        std::vector<std::string> wrapper = {"unshare", "-m", "sh", "-c", "mount --bind 1.in .1.in && exec \"$0\" \"$@\""};
        if (c.unreadable) {
            const auto owner = as_owner(scratch);
            if (!owner)
                GTEST_SKIP() << "no user nobody or no setpriv to drop to";
            wrapper.insert(wrapper.end(), owner->begin(), owner->end());
            fs::permissions(scratch.work() / "1.in", fs::perms::owner_write);
        }
        const Outcome r = run(scratch, {}, {}, wrapper);
        fs::permissions(scratch.work() / "1.in", fs::perms(0644));
        EXPECT_EQ(r.err, c.unreadable ? report("1.in", EACCES) : report(".1.in", EBUSY));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(slurp(scratch.work() / "1.in") == old) << "1.in holds " << fs::file_size(scratch.work() / "1.in");
        EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
}

// A hundred rewrites in place through links into a directory, under a limit
// of 16 open files: each rewrite closes all it opened, the directory's
// handle among them, and through a chain of two links (N.in -> a/N ->
// ../b/N), the handle of each directory it passed on the way. On Windows
// the fault library sets the limit, on the descriptors and handles that
// the program opens.
TEST(InPlace, BatchWithinSixteenOpenFiles)
{
    if (windows) {
        SKIP_UNLESS_FAULTS_REACH();
    } else if (!launcher().empty()) {
        GTEST_SKIP() << "the emulator " << launcher().front() << " needs open files of its own";
    }
    for (bool two_hops : {false, true}) {
        SCOPED_TRACE(two_hops ? "through a/N -> ../b/N" : "through d/N");
        // Where the files are, and the directory that the names lead into.
        const std::string files = two_hops ? "b/" : "d/", linked = two_hops ? "a/" : "d/";
        Scratch scratch;
        std::vector<Entry> fixture = {dir(files)};
        if (two_hops)
            fixture.push_back(dir(linked));
        for (int i = 1; i <= 100; ++i) {
            const std::string n = std::to_string(i);
            fixture.push_back(file(files + n, " " + n + "x\n"));
            if (two_hops)
                fixture.push_back(symlink(linked + n, "../" + files + n));
            fixture.push_back(symlink(n + ".in", linked + n));
            fixture.push_back(symlink(output_name(i), linked + n));
        }
        build(scratch, fixture);
        Inject limited{};
        limited.open_max = 16;
        std::string injected;
        const Outcome r = windows ? run(scratch, limited, injected)
                                  : run(scratch, {}, {}, {"prlimit", "--nofile=16", "--"});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        for (int i = 1; i <= 100; ++i)
            EXPECT_EQ(slurp(scratch.work() / (files + std::to_string(i))), std::to_string(i) + "x");
    }
}

// The directory is flushed once, when the run is done there, not after each
// rename: of three rewrites in place, the fourth fsync of "." is the
// directory's (the first three are the new files'), and its failure is
// blamed on the last output renamed there.
TEST(InPlace, DirectoryIsFlushedOnceAfterItsLastRename)
{
    SKIP_UNLESS_FAULTS_REACH();
    if (windows)
        GTEST_SKIP() << "the Windows program opens no directory to flush";
    Scratch scratch;
    std::vector<Entry> fixture;
    for (int i = 1; i <= 3; ++i) {
        fixture.push_back(file(std::to_string(i) + ".in", " " + std::to_string(i) + "x\n"));
        fixture.push_back(symlink(output_name(i), std::to_string(i) + ".in"));
    }
    build(scratch, fixture);
    std::string injected;
    const Outcome r = run(scratch, {"fsync", ".", 4}, injected);
    EXPECT_EQ(injected, "fsync .\n") << "the directory was never flushed after the third rename";
    EXPECT_EQ(r.err, unflushed_report(".", EIO));
    EXPECT_EQ(r.status, 1);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(slurp(scratch.work() / (std::to_string(i) + ".in")), std::to_string(i) + "x");
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

// Runs the program under strace, writing what it traced to `log`; empty
// where strace cannot follow it.
std::optional<std::vector<std::string>> traced(const fs::path& log, std::vector<std::string> options,
                                               std::vector<std::string> then = {})
{
    if (windows || !launcher().empty() || access("/usr/bin/strace", X_OK) != 0)
        return std::nullopt;
    std::vector<std::string> wrapper = std::move(then);
    wrapper.insert(wrapper.end(), {"/usr/bin/strace", "-f", "-qq", "-o", log.string()});
    wrapper.insert(wrapper.end(), options.begin(), options.end());
    // LeakSanitizer cannot run under ptrace: a sanitized program would end
    // with its fatal error in place of its own report.
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        wrapper.insert(wrapper.end(), {"-E", "ASAN_OPTIONS="s + asan + ":detect_leaks=0:verify_asan_link_order=0"});
    wrapper.push_back("--");
    return wrapper;
}

struct Flushes {
    const char* name;
    int directories, files; // file i lies in directory D<((i - 1) % directories) + 1>
    int failed = 0;         // the directory whose flush fails, with EIO; 0 for none
    bool untraded = false;  // whether the file system refuses to trade names, so that each rename is plain
};

// Files that lie in directories D1, D2, ..., and none in the working
// directory: each directory is flushed exactly once, after its last rename,
// and the working directory, where nothing was renamed, not at all. Past
// the eighth, a directory is flushed at once, and its failure is reported
// by its path all the same. Where names cannot be traded, each plain
// rename is flushed the same way.
TEST(InPlace, EachDirectoryIsFlushedOnceAndOnlyWhereARenameFell)
{
    const Flushes cases[] = {
        {"two_directories_alternately", 2, 5},
        {"ten_directories", 10, 10},
        {"ten_directories_the_ninth_unflushed", 10, 10, 9},
        {"two_directories_alternately_where_names_cannot_be_traded", 2, 5, 0, true},
    };
    for (const Flushes& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const auto in = [&](int i) { return "D" + std::to_string((i - 1) % c.directories + 1); };
        const auto shown = [&](const fs::path& dir) { return fs::weakly_canonical(dir).string(); };
        // strace injects only into the calls that it traces.
        std::vector<std::string> options = {"-y", "-e", c.untraded ? "trace=fsync,renameat2" : "trace=fsync"};
        if (c.failed)
            options.insert(options.end(), {"-P", shown(scratch.work() / in(c.failed)), "-e", "inject=fsync:error=EIO"});
        if (c.untraded)
            options.insert(options.end(), {"-e", "inject=renameat2:error=EINVAL"});
        const auto wrapper = traced(scratch.root() / "trace", options);
        if (!wrapper)
            GTEST_SKIP() << "needs strace, following the native program";
        std::vector<Entry> fixture;
        for (int d = 1; d <= c.directories; ++d)
            fixture.push_back(dir("D" + std::to_string(d)));
        for (int i = 1; i <= c.files; ++i) {
            const std::string where = in(i) + "/" + std::to_string(i);
            fixture.push_back(file(where, " " + std::to_string(i) + "x\n"));
            fixture.push_back(symlink(std::to_string(i) + ".in", where));
            fixture.push_back(symlink(output_name(i), where));
        }
        build(scratch, fixture);
        const Outcome r = run(scratch, {}, {}, *wrapper);
        EXPECT_EQ(r.err, c.failed ? unflushed_report(in(c.failed), EIO) : "");
        EXPECT_EQ(r.status, c.failed ? 1 : 0);
        for (int i = 1; i <= c.files; ++i)
            EXPECT_EQ(slurp(scratch.work() / (in(i) + "/" + std::to_string(i))), std::to_string(i) + "x");
        const std::string trace = slurp(scratch.root() / "trace");
        const auto flushes = [&](const fs::path& dir) {
            const std::string named = "<" + shown(dir) + ">)";
            std::size_t n = 0;
            for (std::size_t at = trace.find(named); at != std::string::npos; at = trace.find(named, at + 1))
                ++n;
            return n;
        };
        // Where a path is traced alone, the trace holds only its calls.
        for (int d = 1; d <= c.directories; ++d) {
            if (!c.failed || d == c.failed) {
                EXPECT_EQ(flushes(scratch.work() / ("D" + std::to_string(d))), 1u) << "D" << d << "\n" << trace;
            }
        }
        EXPECT_EQ(flushes(scratch.work()), 0u) << trace;
    }
}

// A directory that may be written and searched but not read (mode 0300)
// takes every rewrite, but cannot be opened to be flushed: it is reported
// once, by its path, however many rewrites fell there, and the run fails.
TEST(InPlace, DirectoryThatCannotBeFlushedIsReportedOnce)
{
    if (windows)
        GTEST_SKIP() << "the Windows program opens no directory to flush";
    for (const std::string where : {"", "D/"}) {
        SCOPED_TRACE(where.empty() ? "the working directory" : where);
        Scratch scratch;
        std::vector<Entry> fixture;
        if (!where.empty())
            fixture.push_back(dir("D"));
        for (int i = 1; i <= 3; ++i) {
            const std::string name = where + std::to_string(i);
            fixture.push_back(file(name, " " + std::to_string(i) + "x\n"));
            fixture.push_back(symlink(std::to_string(i) + ".in", name));
            fixture.push_back(symlink(output_name(i), name));
        }
        build(scratch, fixture);
        const auto owner = as_owner(scratch);
        if (!owner)
            GTEST_SKIP() << "running as root, with no user nobody or no setpriv to drop to";
        const fs::path unreadable = where.empty() ? scratch.work() : scratch.work() / "D";
        fs::permissions(unreadable, fs::perms(0300));
        const Outcome r = run(scratch, {}, {}, *owner);
        fs::permissions(unreadable, fs::perms(0755));
        // The working directory cannot be opened for the run's turn either,
        // and the run says once that it goes on alone.
        const std::string alone = where.empty() ? printed(message::alone, std::strerror(EACCES)) : "";
        EXPECT_EQ(r.err, alone + unflushed_report(where.empty() ? "." : "D", EACCES));
        EXPECT_EQ(r.status, 1);
        for (int i = 1; i <= 3; ++i)
            EXPECT_EQ(slurp(scratch.work() / (where + std::to_string(i))), std::to_string(i) + "x");
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
}

// The original, traded out of its place in data/, cannot be removed (every
// unlinkat fails): the rewrite has landed, but a line names what is left,
// by its path from the working directory, and says that it holds the old
// bytes; that line alone fails the run.
TEST(InPlace, OriginalLeftInAnotherDirectoryIsNamedByItsPath)
{
    Scratch scratch;
    const auto wrapper = traced(scratch.root() / "trace", {"-e", "trace=unlinkat", "-e", "inject=unlinkat:error=EIO"});
    if (!wrapper)
        GTEST_SKIP() << "needs strace, following the native program";
    const std::vector<Entry> fixture = {dir("data"), file("data/1", " one tail\n"), symlink("1.in", "data/1"),
                                        symlink(".1.in", "data/1"), file("2.in", "two")};
    build(scratch, fixture);
    const Outcome r = run(scratch, {}, {}, *wrapper);
    const std::set<std::string> left = strays(scratch.work() / "data", {file("1", "")});
    ASSERT_EQ(left.size(), 1u) << r.err;
    const std::string temp = *left.begin();
    EXPECT_EQ(temp.rfind(".tokstrip-", 0), 0u) << temp;
    EXPECT_EQ(r.err, left_report(sys::leftover::original, ".1.in", "data/" + temp));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(scratch.work() / "data/1"), "one");
    EXPECT_EQ(slurp(scratch.work() / "data" / temp), " one tail\n");
    EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
}

// In a directory that takes no new file (mode 0500), only a file whose
// token begins it may be cut. Exactly one buffer of whitespace before the
// token does not begin it, though the buffer that holds the token's front
// does: the file is refused and keeps its bytes. Cut to the token's length
// it would hold only whitespace. An input that cannot be opened (mode
// 0200) is never cut through an output that leads to it.
TEST(InPlace, DirectoryThatTakesNoNewFileCutsOnlyWhatBeginsWithItsToken)
{
    if (windows)
        GTEST_SKIP() << "Wine runs as root, whom no permission bits stop";
    struct Case {
        const char* name;
        std::string old;
        fs::perms mode;
        std::string reported;
    };
    const Case cases[] = {
        {"one_buffer_of_whitespace_first", big(buffer::size, ' ') + "tok tail\n", fs::perms(0600),
         refused_report(".1.in", EACCES)},
        {"input_cannot_be_opened", "tok tail\n", fs::perms(0200), report("1.in", EACCES)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        // The other outputs are there already, as the directory takes none.
        std::vector<Entry> fixture = {file("1.in", c.old), symlink(".1.in", "1.in")};
        for (int i = 2; i <= 100; ++i)
            fixture.push_back(file(output_name(i), "old"));
        build(scratch, fixture);
        const auto owner = as_owner(scratch);
        if (!owner)
            GTEST_SKIP() << "running as root, with no user nobody or no setpriv to drop to";
        fs::permissions(scratch.work() / "1.in", c.mode);
        fs::permissions(scratch.work(), fs::perms(0500));
        const Outcome r = run(scratch, {}, {}, *owner);
        fs::permissions(scratch.work(), fs::perms(0755));
        fs::permissions(scratch.work() / "1.in", fs::perms(0600));
        EXPECT_EQ(r.err, c.reported);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(slurp(scratch.work() / "1.in") == c.old) << "1.in holds " << fs::file_size(scratch.work() / "1.in");
        EXPECT_EQ(fs::read_symlink(scratch.work() / ".1.in"), "1.in");
        EXPECT_EQ(slurp(scratch.work() / ".2.in"), "");
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
}

// The same refusal of the new file, given by the fault library, so that it
// holds for any user and under Wine: the file whose token begins it is cut
// to the token, and the one with a buffer of whitespace first is refused and
// keeps its bytes.
TEST(InPlace, RefusedNewFileCutsOnlyWhatBeginsWithItsToken)
{
    SKIP_UNLESS_FAULTS_REACH();
    struct Case {
        const char* name;
        std::string old, after, reported;
        int status;
    };
    const Case cases[] = {
        {"token_first", "tok tail\n", "tok", "", 0},
        {"one_buffer_of_whitespace_first", big(buffer::size, ' ') + "tok tail\n", "",
         refused_report(".1.in", EACCES), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", c.old), symlink(".1.in", "1.in")};
        build(scratch, fixture);
        // The new file's open, in the directory: Linux's unnamed one, or the
        // Windows program's named one.
        Inject refused{"open", ".", 1, EACCES};
        refused.every = true;
        std::string injected;
        const Outcome r = run(scratch, refused, injected);
        EXPECT_EQ(injected.rfind("open .", 0), 0u) << injected;
        EXPECT_EQ(r.err, c.reported);
        EXPECT_EQ(r.status, c.status);
        const std::string now = slurp(scratch.work() / "1.in");
        EXPECT_TRUE(now == (c.after.empty() ? c.old : c.after)) << "1.in holds " << now.size() << " bytes";
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
}

// A file system that can change no owners (a FUSE vfat refuses fchown with
// ENOSYS) is no obstacle where the new file already has the original's
// owner and group, as it has when the user's own file is rewritten: no
// such call is made.
TEST(InPlace, OwnerThatTheNewFileHasIsNotGivenAgain)
{
    SKIP_UNLESS_FAULTS_REACH();
    if (windows)
        GTEST_SKIP() << "the Windows program carries an owner within the security descriptor";
    for (Entry::Kind link : {Entry::Symlink, Entry::Hardlink}) {
        SCOPED_TRACE(link == Entry::Hardlink ? "hard link" : "symlink");
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", short_old), {link, ".1.in", "1.in"}, file("2.in", "two")};
        build(scratch, fixture);
        std::string injected;
        const Outcome r = run(scratch, {"fchown", "", 1, ENOSYS}, injected);
        EXPECT_EQ(injected, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(slurp(scratch.work() / (link == Entry::Symlink ? "1.in" : ".1.in")), short_token);
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
}

std::string errno_list(int a, int b, int c)
{
    return std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c);
}

// A rewrite that fails leaves at most one file beside the original, and
// names it, by the output that it sits beside, whichever failure came
// first: the input's, the new file's, or the rename's. The new file is named from the start here, as where no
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
        EXPECT_EQ(r.err, report(c.blamed, c.error) + left_report(sys::leftover::token, ".1.in", temp));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(slurp(scratch.work() / "1.in") == long_old);
        EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
    }
}

// The output's name is made a symlink to itself just before the walk of
// its links begins. The walk gives up after 40 links, as the system's own
// lookup does, and the file is left as it was. A run that never gave up
// would meet the CPU limit here.
TEST(InPlace, NameTurnedIntoALoopEndsTheWalk)
{
    SKIP_UNLESS_FAULTS_REACH();
    if (windows)
        GTEST_SKIP() << "the Windows program walks no links itself: the system gives it the file's final path";
    for (Entry::Kind link : {Entry::Symlink, Entry::Hardlink}) {
        SCOPED_TRACE(link == Entry::Hardlink ? "hard link" : "symlink");
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", short_old), {link, ".1.in", "1.in"}, file("2.in", "two")};
        build(scratch, fixture);
        const Inject looped{.call = "readlinkat", .file = ".1.in", .error = 0, .swap = ".1.in", .swap_to = ".1.in"};
        const pid_t pid = start(scratch, looped, {"prlimit", "--cpu=30", "--"});
        const Outcome r = finish(scratch, pid);
        EXPECT_EQ(slurp(scratch.root() / "fault.log"), "readlinkat .1.in\n");
        EXPECT_EQ(r.err, report(".1.in", ELOOP));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(slurp(scratch.work() / "1.in"), short_old);
        EXPECT_EQ(fs::read_symlink(scratch.work() / ".1.in"), ".1.in");
        EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
}

// A new file left by a killed run whose pid this run now has is no
// obstacle: the new file takes the next name, and the old one is left as it
// is. The run is held at its first call until the old file is there.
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
        held.pause_ms = 120000;
        held.release = (scratch.root() / "release").string();
        const pid_t pid = start(scratch, held);
        const std::string stale = ".tokstrip-" + std::to_string(windows ? windows_pid(scratch, pid) : long(pid));
        spit(scratch.work() / stale, "stale");
        spit(held.release, "");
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

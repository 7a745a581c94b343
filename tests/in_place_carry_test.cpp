// What a file rewritten in place keeps: its owner, group and set-ID bits,
// its ACL and extended attributes, and no access that it did not grant;
// and a rewrite in place works however deep the directory, however long the
// file's name, and without /proc.
#include "harness.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace suite {
namespace {

const std::string long_token = pattern(over_one_buffer);

std::string old_bytes(bool is_long) { return "\t" + (is_long ? long_token : "short"s) + "\nrest"; }
std::string token(bool is_long) { return is_long ? long_token : "short"; }

bool have(const char* program) { return std::system(("command -v "s + program + " >/dev/null").c_str()) == 0; }

// An extended attribute's raw bytes, or "(none)".
std::string attribute(const fs::path& p, const char* name)
{
    char value[4096];
    const ssize_t n = getxattr(p.c_str(), name, value, sizeof value);
    return n < 0 ? "(none)" : std::string(value, std::size_t(n));
}

struct Owned {
    const char* name;
    unsigned mode, owner, group;
};

void PrintTo(const Owned& c, std::ostream* os) { *os << c.name; }

class Carries : public testing::TestWithParam<std::tuple<bool, Owned>> {};

// Root rewrites files of other users: each keeps its owner, group and
// mode, set-user-ID and set-group-ID bits included.
TEST_P(Carries, OwnerGroupAndMode)
{
    if (windows)
        GTEST_SKIP() << "POSIX owners, groups and set-ID bits; Wine keeps no owner that a Windows program sets";
    if (geteuid() != 0)
        GTEST_SKIP() << "root gives files away";
    const auto& [is_long, c] = GetParam();
    Scratch scratch;
    build(scratch, {file("1.in", old_bytes(is_long)), symlink(".1.in", "1.in")});
    const fs::path p = scratch.work() / "1.in";
    ASSERT_EQ(chown(p.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(p.c_str(), c.mode), 0);
    const Outcome r = run(scratch);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(slurp(p) == token(is_long));
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
}

INSTANTIATE_TEST_SUITE_P(Cases, Carries,
                         testing::Combine(testing::Bool(),
                                          testing::Values(Owned{"setuid_setgid", 06755, 4242, 5000},
                                                          Owned{"private", 0600, 65534, 65534},
                                                          Owned{"setgid_group", 02750, 0, 5000})),
                         [](const auto& info) {
                             return (std::get<0>(info.param) ? "long_"s : "short_"s) + std::get<1>(info.param).name;
                         });

class Attributes : public testing::TestWithParam<bool> {};

// An access ACL and a user attribute are carried over; a default ACL on the
// directory gives the new file nothing that the original lacked.
TEST_P(Attributes, AclsAndAttributesAreKept)
{
    if (windows)
        GTEST_SKIP() << "POSIX ACLs, which the Windows program does not see (Windows.AttributesAndDaclAreKept)";
    if (!have("setfacl"))
        GTEST_SKIP() << "needs setfacl (Debian's acl)";
    const bool is_long = GetParam();
    Scratch scratch;
    build(scratch, {file("1.in", old_bytes(is_long)), symlink(".1.in", "1.in"), file("2.in", old_bytes(is_long)),
                    hardlink(".2.in", "2.in"), file("3.in", old_bytes(is_long)), symlink(".3.in", "3.in")});
    const fs::path one = scratch.work() / "1.in", two = scratch.work() / ".2.in", three = scratch.work() / "3.in";
    fs::permissions(one, fs::perms(0600));
    fs::permissions(two, fs::perms(0640));
    fs::permissions(three, fs::perms(0644));
    const std::string work = scratch.work().string();
    ASSERT_EQ(std::system(("setfacl -m u:daemon:rw,g::--- " + one.string()).c_str()), 0);
    if (setxattr(three.c_str(), "user.origin", "lab 7", 5, 0) != 0)
        GTEST_SKIP() << "this file system keeps no user xattrs: " << std::strerror(errno);
    // Files made here from now on get daemon's read access.
    ASSERT_EQ(std::system(("setfacl -d -m u:daemon:r " + work).c_str()), 0);
    const std::string acl = attribute(one, "system.posix_acl_access");
    ASSERT_NE(acl, "(none)");
    const fs::perms bits = fs::status(one).permissions(); // the ACL's mask shows as the group's bits

    const Outcome r = run(scratch);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(slurp(one) == token(is_long));
    EXPECT_TRUE(slurp(two) == token(is_long));
    EXPECT_TRUE(slurp(three) == token(is_long));
    EXPECT_EQ(attribute(one, "system.posix_acl_access"), acl);
    EXPECT_EQ(fs::status(one).permissions(), bits);
    EXPECT_EQ(attribute(two, "system.posix_acl_access"), "(none)");
    EXPECT_EQ(fs::status(two).permissions(), fs::perms(0640));
    EXPECT_EQ(attribute(three, "user.origin"), "lab 7");
    EXPECT_EQ(attribute(three, "system.posix_acl_access"), "(none)");
}


// An attribute that cannot be given to the new file fails the rewrite, which
// is reported, and the file keeps its bytes and the attribute. So does an
// ACL that the directory's default ACL gave the new file, and the original
// never had, where it cannot be taken off: the new file would be more open
// than the original.
TEST_P(Attributes, AttributeThatCannotBeCarriedKeepsTheFile)
{
    SKIP_UNLESS_FAULTS_REACH();
    const bool is_long = GetParam();
    struct Case {
        const char* name;
        Inject fault;
        bool default_acl; // the directory's, set once the original is there
    };
    const Case cases[] = {
        {"attribute_not_given", {"fsetxattr", ".", 1, ENOSPC}, false},
        {"default_acl_not_taken_off", {"fremovexattr", ".", 1, EIO}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.default_acl && windows)
            continue; // POSIX ACLs, which the Windows program does not see
        if (c.default_acl && !have("setfacl"))
            GTEST_SKIP() << "needs setfacl (Debian's acl)";
        Scratch scratch;
        const std::vector<Entry> fixture = {file("1.in", old_bytes(is_long)), symlink(".1.in", "1.in")};
        build(scratch, fixture);
        const fs::path one = scratch.work() / "1.in";
        if (setxattr(one.c_str(), "user.origin", "lab 7", 5, 0) != 0)
            GTEST_SKIP() << "this file system keeps no user xattrs: " << std::strerror(errno);
        if (c.default_acl) {
            ASSERT_EQ(std::system(("setfacl -d -m u:daemon:r " + scratch.work().string()).c_str()), 0);
        }
        // The Windows program sets the DACL, its attribute, only where the
        // new file's own differs.
        if (windows)
            fs::permissions(one, fs::perms(0600));
        std::string injected;
        const Outcome r = run(scratch, c.fault, injected);
        EXPECT_EQ(injected, "xattr .\n");
        EXPECT_EQ(r.err, report(".1.in", c.fault.error));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(slurp(one) == old_bytes(is_long));
        EXPECT_EQ(attribute(one, "user.origin"), "lab 7");
        if (!windows) {
            EXPECT_EQ(attribute(one, "system.posix_acl_access"), "(none)");
        }
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Attributes, testing::Bool(),
                         [](const auto& info) { return info.param ? "long"s : "short"s; });

struct Change {
    const char* name;
    unsigned mode;      // the original's, as it is read
    const char* change; // a shell command, given the original's path
    bool needs_root, needs_setfacl;
    // Where the run is held: at the second of the long token's two writes
    // to the new file, or at its flush, the long part of a large rewrite,
    // after the original's attributes were first carried.
    const char* held = "write";
    int nth = 2;
    // The extended attribute that the new file must end with as the
    // original has it after the change.
    const char* attribute = "system.posix_acl_access";
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class ChangedMeanwhile : public testing::TestWithParam<std::tuple<Entry::Kind, Change>> {};

// A change that another program makes to the original's mode, ACL or
// owner while its long token is copied: the new file takes what the
// original carries at commit, not what it carried when it was read. The run
// is held at its second write to the new file while the change is made.
TEST_P(ChangedMeanwhile, ChangeMadeDuringTheCopyIsKept)
{
    const auto& [link, c] = GetParam();
    if (windows)
        GTEST_SKIP() << "POSIX modes, ACLs and owners; the Windows program reads the DACL at commit "
                        "(Windows.AttributesAndDaclAreKept)";
    SKIP_UNLESS_FAULTS_REACH();
    if (c.needs_root && geteuid() != 0)
        GTEST_SKIP() << "root gives files away";
    if (c.needs_setfacl && !have("setfacl"))
        GTEST_SKIP() << "needs setfacl (Debian's acl)";
    Scratch scratch;
    const std::vector<Entry> fixture = {file("1.in", old_bytes(true)), {link, ".1.in", "1.in"}};
    build(scratch, fixture);
    const fs::path original = scratch.work() / "1.in";
    fs::permissions(original, fs::perms(c.mode));
    if (const fs::path probe = scratch.root() / "probe"; std::strncmp(c.attribute, "user.", 5) == 0) {
        spit(probe, "");
        if (setxattr(probe.c_str(), c.attribute, "x", 1, 0) != 0)
            GTEST_SKIP() << "the scratch directory's file system keeps no user attributes";
    }
    // The second of the long token's two writes, once the first buffer is
    // in the new file.
    Inject held{c.held, ".", c.nth, 0};
    held.pause_ms = 1000;
    const pid_t pid = start(scratch, held);
    const fs::path log = scratch.root() / "fault.log";
    for (siginfo_t ended{}; slurp(log).empty() && ended.si_pid != pid;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (waitid(P_PID, pid, &ended, WEXITED | WNOHANG | WNOWAIT) != 0)
            break;
    }
    const bool held_there = slurp(log) == c.held + " .\n"s;
    EXPECT_EQ(std::system((c.change + " "s + original.string()).c_str()), 0);
    struct stat changed {};
    ASSERT_EQ(stat(original.c_str(), &changed), 0);
    const std::string acl = attribute(original, c.attribute);
    const Outcome r = finish(scratch, pid);
    EXPECT_TRUE(held_there) << "the run was not held at " << c.held << " " << c.nth << ": " << slurp(log);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const fs::path written = scratch.work() / (link == Entry::Symlink ? "1.in" : ".1.in");
    EXPECT_TRUE(slurp(written) == token(true));
    struct stat st {};
    ASSERT_EQ(stat(written.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, changed.st_ino) << "not a new file";
    EXPECT_EQ(st.st_mode & 07777, changed.st_mode & 07777);
    EXPECT_EQ(st.st_uid, changed.st_uid);
    EXPECT_EQ(st.st_gid, changed.st_gid);
    EXPECT_EQ(attribute(written, c.attribute), acl);
    EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangedMeanwhile,
                         testing::Combine(testing::Values(Entry::Symlink, Entry::Hardlink),
                                          testing::Values(Change{"chmod", 0644, "chmod 600", false, false},
                                                          // The ACL's mask, r, shows as the group's bits: 0640.
                                                          Change{"setfacl", 0600, "setfacl -m u:nobody:r", false, true},
                                                          Change{"chown", 0644, "chown 4242:5000", true, false},
                                                          Change{"chmod_at_the_flush", 0644, "chmod 600", false, false, "fsync", 1},
                                                          Change{"setfacl_at_the_flush", 0600, "setfacl -m u:nobody:r", false, true, "fsync", 1},
                                                          // No mode, owner or ACL moves: only the change time
                                                          // tells that the new file must be given it again.
                                                          Change{"user_attribute_at_the_flush", 0644,
                                                                 "python3 -c 'import os, sys; os.setxattr(sys.argv[1], "
                                                                 "\"user.tag\", b\"red\")'",
                                                                 false, false, "fsync", 1, "user.tag"})),
                         [](const auto& info) {
                             return (std::get<0>(info.param) == Entry::Symlink ? "symlink_"s : "hardlink_"s) +
                                    std::get<1>(info.param).name;
                         });

// Runs the program as user 4243, a member of group 5000, in a directory of
// that group's; or as a user of no group, in a directory that anyone can
// write, where new files take the user's own group.
Outcome run_as_member(const Scratch& scratch, bool member)
{
    fs::permissions(scratch.root(), fs::perms(0755));
    EXPECT_EQ(chown(scratch.work().c_str(), 0, 5000), 0);
    EXPECT_EQ(chmod(scratch.work().c_str(), member ? 02775 : 0777), 0);
    for (int i = 2; i <= 100; ++i)
        spit(scratch.work() / output_name(i), "");
    for (int i = 2; i <= 100; ++i)
        EXPECT_EQ(chown((scratch.work() / output_name(i)).c_str(), 4243, 5000), 0);
    return run(scratch, {}, {},
               {"/usr/bin/setpriv", "--reuid=4243", "--regid=4243", member ? "--groups=5000" : "--clear-groups",
                "--"});
}

// A member of a shared group rewrites another member's file: the file is
// the rewriter's now, as a new file must be, but keeps its group and mode,
// so its owner can still write it. A user outside the group cannot keep
// the group, and the file is left as it is.
TEST(Groups, SharedGroupIsKept)
{
    if (windows || geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run as other users";
    for (bool member : {true, false}) {
        SCOPED_TRACE(member ? "a member" : "not a member");
        Scratch scratch;
        build(scratch, {file("1.in", old_bytes(false)), symlink(".1.in", "1.in")});
        const fs::path p = scratch.work() / "1.in";
        ASSERT_EQ(chown(p.c_str(), 4242, 5000), 0);
        ASSERT_EQ(chmod(p.c_str(), member ? 0664 : 0666), 0);
        const Outcome r = run_as_member(scratch, member);
        struct stat st {};
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, 5000u);
        EXPECT_EQ(st.st_mode & 07777, member ? 0664u : 0666u);
        EXPECT_EQ(st.st_uid, member ? 4243u : 4242u);
        EXPECT_EQ(slurp(p), member ? token(false) : old_bytes(false));
        EXPECT_EQ(r.err, member ? "" : report(".1.in", EPERM));
        EXPECT_EQ(strays(scratch.work(), {file("1.in", ""), file(".1.in", "")}), std::set<std::string>{});
    }
}

// A directory deeper than any path can name: the program is started in it
// by descriptor, and its rewrites in place need no path at all.
TEST(Paths, DirectoryDeeperThanPathMax)
{
    if (windows)
        GTEST_SKIP() << "POSIX directory descriptors";
    Scratch scratch;
    const std::string step(200, 'd');
    int dir = open(scratch.work().c_str(), O_RDONLY | O_DIRECTORY);
    for (int depth = 0; depth < 24; ++depth) {
        ASSERT_EQ(mkdirat(dir, step.c_str(), 0755), 0);
        const int next = openat(dir, step.c_str(), O_RDONLY | O_DIRECTORY);
        close(dir);
        dir = next;
    }
    const auto put = [&](const char* name, const std::string& bytes) {
        const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
    };
    const auto get = [&](const char* name) {
        std::string bytes;
        const int fd = openat(dir, name, O_RDONLY);
        char buf[65536];
        for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
            bytes.append(buf, std::size_t(n));
        close(fd);
        return bytes;
    };
    put("1.in", old_bytes(false));
    put("2.in", old_bytes(true));
    ASSERT_EQ(symlinkat("1.in", dir, ".1.in"), 0);
    ASSERT_EQ(linkat(dir, "2.in", dir, ".2.in", 0), 0);
    const pid_t pid = start(scratch, {}, {}, {}, dir);
    const Outcome r = finish(scratch, pid);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(get("1.in"), token(false));
    EXPECT_TRUE(get(".2.in") == token(true));
    EXPECT_TRUE(get("2.in") == old_bytes(true));
    close(dir);
    // Too deep for a recursive removal by path.
    EXPECT_EQ(std::system(("rm -rf " + scratch.work().string() + "/" + step).c_str()), 0);
}

// Rewrites in place of a file whose own name is 250 bytes long, and of
// files where there is no /proc to name an unnamed file through. Where there
// is no going without /proc, the test skips after the long name.
TEST(Paths, LongNamesAndNoProc)
{
    if (windows)
        GTEST_SKIP() << "a 250-byte name here makes a path past MAX_PATH, and Wine gives none (Windows.PathsPastMaxPath)";
    // An emulator needs /proc itself, and so does a sanitizer's runtime.
    const bool bare = geteuid() == 0 && launcher().empty() && !std::getenv("ASAN_OPTIONS") &&
                      std::system("unshare -m true 2>/dev/null") == 0;
    for (bool no_proc : {false, true}) {
        if (no_proc && !bare)
            GTEST_SKIP() << "no /proc: needs root, unshare -m and a native, unsanitized program";
        SCOPED_TRACE(no_proc ? "without /proc" : "with a 250-byte name");
        const std::string leaf(250, 'n');
        Scratch scratch;
        const std::vector<Entry> fixture = {file(leaf, old_bytes(false)), symlink("1.in", leaf),
                                            symlink(".1.in", leaf),       file("2.in", old_bytes(true)),
                                            symlink(".2.in", "2.in"),     file("3.in", old_bytes(false)),
                                            hardlink(".3.in", "3.in")};
        build(scratch, fixture);
        const std::vector<std::string> wrapper =
            no_proc ? std::vector<std::string>{"unshare", "-m", "sh", "-c", "umount -l /proc && exec \"$0\" \"$@\""}
                    : std::vector<std::string>{};
        const Outcome r = run(scratch, {}, {}, wrapper);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(slurp(scratch.work() / leaf), token(false));
        EXPECT_TRUE(slurp(scratch.work() / "2.in") == token(true));
        EXPECT_EQ(slurp(scratch.work() / ".3.in"), token(false));
        EXPECT_EQ(slurp(scratch.work() / "3.in"), old_bytes(false));
        EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{});
    }
}

} // namespace
} // namespace suite

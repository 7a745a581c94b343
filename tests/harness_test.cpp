// The harness's own guards: a test may signal only what it started, and a
// command made from a template holds the paths given, whatever they hold.
#include "harness.hpp"

#include <gtest/gtest-spi.h>

#include <signal.h>
#include <unistd.h>

using namespace suite;

TEST(Harness, SignalsOnlyWhatTheSuiteStarted)
{
    // Signal 0 only asks whether the process could be signalled, so a
    // guard that let these through would harm nothing here.
    for (const pid_t pid : {pid_t(-1), pid_t(0), pid_t(1), getpid(), getppid()}) {
        SCOPED_TRACE("pid " + std::to_string(pid));
        bool sent = true;
        EXPECT_NONFATAL_FAILURE(sent = send_signal(pid, 0), "refused to send signal 0");
        EXPECT_FALSE(sent);
    }

    Scratch scratch;
    const pid_t pid = start(scratch, {}, {}, {"sh", "-c", "exec sleep 30"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(send_signal(pid, SIGKILL));
    const Outcome r = finish(scratch, pid);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    // Collected, its number may be anyone's.
    bool sent = true;
    EXPECT_NONFATAL_FAILURE(sent = send_signal(pid, 0), "refused to send signal 0");
    EXPECT_FALSE(sent);
}

// A scratch directory's random name may hold a template's key: it is put in
// once, and the search goes on past it.
TEST(Harness, TemplateTakesPathsThatHoldItsKeys)
{
    EXPECT_EQ(with("mount -o loop IMG MNT", "MNT", "/tmp/tokstrip-test-aMNTb/mnt"),
              "mount -o loop IMG /tmp/tokstrip-test-aMNTb/mnt");
    EXPECT_EQ(with("IMG IMG", "IMG", "IMG/IMG"), "IMG/IMG IMG/IMG");
}

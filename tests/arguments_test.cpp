// Arguments: words are ignored, --help and --version print and touch no
// file, and an unknown option is refused before any file is touched.
#include "harness.hpp"


namespace suite {
namespace {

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

// The whole usage, with the platform's own request for help and its
// manual: the man page, or the text file that the Windows zip holds.
const std::string usage = printed(message::usage, windows ? " | /?" : "", windows ? "tokstrip.txt" : "tokstrip(1)");

// Asking for help or the version prints it and touches no file, wherever
// the option comes.
TEST(Arguments, HelpAndVersionTouchNoFile)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> asks = {
        {{"--help"}, usage},
        {{"-h"}, usage},
        {{"stray", "--help"}, usage},
        {{"--version"}, printed(message::version, TOKSTRIP_VERSION)},
    };
    for (const auto& [args, said] : asks) {
        SCOPED_TRACE(args.back());
        Scratch scratch;
        build(scratch, {file("1.in", " one "), file(".1.in", "stale"), file("2.in", "two"), dir("4.in")});
        const auto before = listing(scratch.work());
        const Outcome r = run(scratch, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, said);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(listing(scratch.work()), before);
    }
}

// A mistyped option is refused before any file is touched, wherever it
// comes: the user meant to ask something, not to rewrite the directory.
TEST(Arguments, UnknownOptionsTouchNoFile)
{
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
        EXPECT_EQ(r.err, printed(message::unknown_option, named.c_str()) + usage);
        EXPECT_EQ(listing(scratch.work()), before);
    }
}

// Windows programs take options that begin with '/': /?, /h and /help, in
// any case, ask for the usage, and any other is refused, before any file
// is touched. On Linux they are words like any other, and the batch runs.
TEST(Arguments, SlashOptionsOnWindowsOnly)
{
    const std::vector<std::pair<std::string, bool>> slashes = {
        {"/?", true},   {"/h", true},  {"/H", true}, {"/help", true},     {"/HELP", true},
        {"/Help", true}, {"/x", false}, {"/", false}, {"/version", false},
    };
    for (const auto& [arg, asks] : slashes) {
        SCOPED_TRACE(arg);
        Scratch scratch;
        build(scratch, {file("1.in", " one "), file(".7.in", "keep me"), file("2.in", "two")});
        const auto before = listing(scratch.work());
        const Outcome r = run(scratch, {arg});
        if (!windows) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out + r.err, "");
            EXPECT_EQ(slurp(scratch.work() / ".1.in"), "one");
            EXPECT_EQ(slurp(scratch.work() / ".7.in"), "");
            continue;
        }
        EXPECT_EQ(listing(scratch.work()), before);
        if (asks) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, usage);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, printed(message::unknown_option, arg.c_str()) + usage);
        }
    }
}

} // namespace
} // namespace suite

// Failures: real permissions, then faults injected into the program's file
// calls, one at a time in a table and then at every call of a run in turn.
// Each is reported against its file, or retried, and nothing is lost.
#include "harness.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>

namespace suite {
namespace {

// Real permissions, not injected ones. Root reads every file, so as root the
// program runs as nobody, in a directory that nobody owns; under Wine, in
// a prefix of nobody's, where Wine tells the Windows program that access is
// denied, as Windows does for a file whose DACL denies it.
TEST(Permissions, UnreadableInputsAreReportedAndKept)
{
    const char* const nobodys = std::getenv("TOKSTRIP_WINEPREFIX_NOBODY");
    const std::string nobody_prefix = nobodys ? nobodys : "";
    if (windows && geteuid() == 0 && !fs::exists(nobody_prefix + "/drive_c"))
        GTEST_SKIP() << "running as root, with no Wine prefix of nobody's (" << nobody_prefix
                     << "), which needs a program that nobody can reach";
    Scratch scratch;
    build(scratch, {file("1.in", "one"), file("2.in", "two"), file("3.in", " three "),
                    hardlink(".3.in", "3.in"), file("4.in", "four"), file("5.in", "five")});
    std::vector<std::string> wrapper;
    if (geteuid() == 0) {
        const struct passwd* nobody = getpwnam("nobody");
        if (!nobody || access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "running as root, with no user nobody or no setpriv to drop to";
        fs::permissions(scratch.root(), fs::perms(0755));
        for (const fs::path& p : {scratch.work(), scratch.work() / "1.in", scratch.work() / "2.in",
                                  scratch.work() / "3.in", scratch.work() / "4.in", scratch.work() / "5.in"})
            ASSERT_EQ(chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << p;
        wrapper = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                   "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"};
        if (windows)
            wrapper.insert(wrapper.end(), {"env", "WINEPREFIX=" + nobody_prefix, "HOME=/nonexistent"});
    }
    fs::permissions(scratch.work() / "2.in", fs::perms::none);
    fs::permissions(scratch.work() / "3.in", fs::perms::owner_write);
    // Read, though it may not be written: an input is opened for reading alone.
    fs::permissions(scratch.work() / "5.in", fs::perms::owner_read);
    const Outcome r = run(scratch, {}, {}, wrapper);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, report("2.in", EACCES) + report("3.in", EACCES));
    EXPECT_EQ(slurp(scratch.work() / ".1.in"), "one");
    EXPECT_EQ(slurp(scratch.work() / ".2.in"), "");
    // Readable again, for a suite that is not run as root.
    fs::permissions(scratch.work() / "3.in", fs::perms::owner_read, fs::perm_options::add);
    EXPECT_EQ(slurp(scratch.work() / "3.in"), " three ");
    EXPECT_EQ(slurp(scratch.work() / ".4.in"), "four");
    EXPECT_EQ(slurp(scratch.work() / ".5.in"), "five");
}


constexpr std::size_t buffer = buffer::size;

// Three reads: two full buffers, then the rest with the token's end.
const std::string three_reads = pattern(over_two_buffers);
const std::string two_reads = pattern(over_one_buffer);

// A batch that takes every path: a token longer than the buffer, a short
// one, a long one rewritten in place by a hard link and a short one by a
// symlink, a stale output, and an output that is a symlink elsewhere.
std::vector<Entry> mixed()
{
    static const std::vector<Entry> made = {file("1.in", three_reads + " tail"),
                                            file("3.in", "  three\n"),
                                            dir("4.in"),
                                            file("5.in", "five"),
                                            file("6.in", two_reads + " rest"),
                                            hardlink(".6.in", "6.in"),
                                            file("7.in", "\tseven\t"),
                                            file(".7.in", "stale and longer"),
                                            file("8.in", ""),
                                            file("9.in", " nine"),
                                            file("data9", "stale"),
                                            symlink(".9.in", "data9"),
                                            file("10.in", "ten\n"),
                                            symlink(".10.in", "10.in")};
    return made;
}

// Every output of mixed() once it is stripped; the rest are empty. 6.in
// keeps its bytes: its long token went to a new .6.in.
Outputs mixed_outputs()
{
    static const Outputs made = {{".1.in", three_reads}, {".3.in", "three"}, {".5.in", "five"},
                                 {".6.in", two_reads},   {"6.in", two_reads + " rest"},
                                 {".7.in", "seven"},     {".9.in", "nine"},
                                 {".10.in", "ten"}};
    return made;
}

struct FaultCase {
    std::string name;
    std::vector<Entry> fixture;
    Inject fault; // with no call, the fault is the file-size limit or a FIFO's reader
    Outputs expect; // every other output is empty
    std::string reported = "";                 // the file named on stderr
    rlim_t file_limit = 0;                     // the room for a file (see FileLimit), if not 0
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
        // ELOOP on the first open only says that the name is a symlink; a
        // loop fails the open that follows it too.
        {"input_open_fails_eloop",
         {file("5.in", "five")},
         {.call = "open", .file = "5.in", .error = ELOOP, .nths = "1,2"},
         {},
         "5.in"},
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
        // The Windows program looks at each name once more before it cuts an
        // output, and closes that look's handle on .5.in first.
        {"output_close_fails", {file("5.in", "five")}, {"close", ".5.in", windows ? 2 : 1}, {{".5.in", "five"}}, ".5.in"},
        // An output that is a symlink may lead to the input: it is examined
        // before it is cut.
        {"output_fstat_fails",
         {file("1.in", three_reads), file("data", "stale"), symlink(".1.in", "data")},
         {"fstat", ".1.in"},
         {{".1.in", "stale"}},
         ".1.in"},
        {"output_truncate_fails",
         {file("1.in", three_reads), file("data", "stale"), symlink(".1.in", "data")},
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
         {"", "", 0, outgrown},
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
        {"fstat", ".9.in", 1}, {"ftruncate", ".9.in", 1}, {"open", ".", 1},      {"fchown", ".", 1},
        {"fchmod", ".", 1},    {"fsync", ".", 1},         {"rename", ".6.in", 1}, {"readlinkat", ".10.in", 1},
        {"xattr", ".", 1},     {"stat", ".6.in", 1},      {"rename", "10.in", 1}};
    for (const auto& [call, name, nth] : interruptible) {
        const bool output = name[0] == '.';
        const std::string what = name == "." ? "new" : name.substr(output, name.find(".in") - output);
        cases.push_back({"interrupted_" + call + "_" + what + (output ? "_output" : "_input"),
                         mixed(),
                         {call, name, nth, EINTR},
                         mixed_outputs()});
    }
    // Windows errors that the C runtime has no name for, and gives as
    // EINVAL: an online-only file whose sync program is not running (362),
    // a file found infected (225), a class of symlinks disabled (1463), a
    // file that cannot be accessed (1920); and another program's lock on a
    // range of the file, which it gives as EACCES (33). Each is reported
    // in the system's words, and a file that is its own output keeps its
    // bytes: nothing is emptied or cut by an error the tables lack.
    if (windows) {
        const std::vector<Entry> pair = {file("5.in", "  five"), symlink(".5.in", "5.in"), file("6.in", "six")};
        const Outputs pair_kept = {{"5.in", "  five"}, {".5.in", "  five"}, {".6.in", "six"}};
        for (const std::string code : {"362", "225", "1463", "1920", "33"}) {
            const auto with = [&](Inject fault) {
                fault.winerror = code;
                return fault;
            };
            const std::vector<FaultCase> rows = {
                {"input_open",
                 {file("5.in", "five"), file(".5.in", "stale"), file("6.in", "six")},
                 with({"open", "5.in"}),
                 {{".6.in", "six"}},
                 "5.in"},
                {"in_place_input_open", pair, with({"open", "5.in"}), pair_kept, "5.in"},
                {"read", {file("5.in", "five six"), file("6.in", "six")}, with({"read", "5.in"}), {{".6.in", "six"}}, "5.in"},
                {"in_place_read", pair, with({"read", "5.in"}), pair_kept, "5.in"},
                {"output_open",
                 {file("5.in", "five"), file(".5.in", "stale")},
                 with({"open", ".5.in"}),
                 {{".5.in", "stale"}},
                 ".5.in"},
                {"output_write", {file("5.in", "five")}, with({"write", ".5.in"}), {}, ".5.in"},
                {"output_truncate",
                 {file("1.in", three_reads), file("data", "stale"), symlink(".1.in", "data")},
                 with({"ftruncate", ".1.in"}),
                 {{".1.in", "stale"}},
                 ".1.in"},
                {"in_place_new_file_open", pair, with({"open", "."}), pair_kept, ".5.in"},
                {"in_place_new_file_write", pair, with({"write", "."}), pair_kept, ".5.in"},
            };
            for (FaultCase row : rows) {
                // Another program's lock on the new file's name is a brief
                // hold, waited out and then reported as in use.
                if (code == "33" && row.name == "in_place_new_file_open")
                    continue;
                row.name = "windows_error_" + code + "_" + row.name;
                cases.push_back(std::move(row));
            }
        }
        // An input whose path is not found (a link into a folder that is
        // gone, or onto a share that is) is missing, as one whose file is
        // not: whatever Windows error says so, it is no failure.
        for (const std::string missing : {"3", "53"}) {
            Inject open{"open", "5.in"};
            open.winerror = missing;
            cases.push_back({"windows_error_" + missing + "_input_is_missing",
                             {file("5.in", "five"), file(".5.in", "stale"), file("6.in", "six")},
                             open,
                             {{".6.in", "six"}}});
        }
        // A read that fails and says no reason, neither an errno nor a
        // Windows error, has still failed: it is no end of the input.
        cases.push_back({"read_fails_without_a_reason",
                         {file("5.in", "five six"), file("6.in", "six")},
                         {"read", "5.in", 1, 0},
                         {{".6.in", "six"}},
                         "5.in"});
    }
    // Short reads and writes, down to one byte, lose nothing.
    for (int most : {1, 3, 4099})
        cases.push_back({"reads_and_writes_of_" + std::to_string(most) + "_bytes",
                         mixed(),
                         {"", "", 0, 0, most},
                         mixed_outputs()});
    return cases;
}

// Why a case cannot hold for the Windows program, or nullptr.
const char* not_on_windows(const FaultCase& c)
{
    // A failed close of an input loses nothing, interrupted or not.
    if (c.fault.error == EINTR && !(c.fault.call == "close" && c.fault.file[0] != '.'))
        return "Windows calls are never interrupted, and the Windows program makes none again";
    if (std::any_of(c.fixture.begin(), c.fixture.end(), [](const Entry& e) { return e.kind == Entry::Fifo; }))
        return "a FIFO is no file to a Windows program";
    return nullptr;
}

class Faults : public testing::TestWithParam<FaultCase> {};

TEST_P(Faults, AreRetriedOrReported)
{
    SKIP_UNLESS_FAULTS_REACH();
    const FaultCase& c = GetParam();
    if (windows && not_on_windows(c))
        GTEST_SKIP() << not_on_windows(c);
    // The new file is given no owner and group that it has already: only
    // an original of another owner's makes the call.
    const bool given_away = !windows && c.fault.call == "fchown";
    if (given_away && geteuid() != 0)
        GTEST_SKIP() << "giving the file rewritten in place another owner, for its new file's fchown, needs root";
    Scratch scratch;
    build(scratch, c.fixture);
    if (given_away) {
        ASSERT_EQ(chown((scratch.work() / "6.in").c_str(), 65534, 65534), 0);
    }
    std::string injected;
    Outcome r;
    {
        FifoReaders readers(scratch, c.fixture);
        FileLimit limit(c.file_limit);
        r = run(scratch, c.fault, injected);
    }

    if (!c.fault.call.empty()) {
        EXPECT_EQ(injected.substr(0, injected.find('\n') + 1), c.fault.call + " " + c.fault.file + "\n")
            << "the fault never struck";
    }
    EXPECT_EQ(r.status, c.reported.empty() ? 0 : 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.reported.empty()            ? ""
                     : !c.fault.winerror.empty() ? windows_report(c.reported, std::stoul(c.fault.winerror))
                                                 : report(c.reported, c.fault.error ? c.fault.error : EIO));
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


// One sweep: each of the run's file calls fails in turn, with EIO, with
// EINTR, or with EINTR twice running, so that its retry is interrupted too.
struct Sweep {
    int error;
    bool twice;
};

void PrintTo(const Sweep& s, std::ostream* os) { *os << strerrorname_np(s.error) << (s.twice ? " twice" : ""); }

class Sweeps : public testing::TestWithParam<Sweep> {};

// Every run must either be right throughout, silently, or report the one
// file the fault struck, with exit status 1, and leave every other output
// right. The struck index's output then holds part of its token, or what it
// held before; an output that is its own input holds either its old bytes
// or the token.
TEST_P(Sweeps, FindNoSilentWrongOutput)
{
    SKIP_UNLESS_FAULTS_REACH();
    const auto fixture = mixed();
    const auto right = mixed_outputs();
    const auto before = [&] {
        Scratch scratch;
        build(scratch, fixture);
        return listing(scratch.work());
    }();
    // 1.in, the largest file, is only ever read: each run takes it by a
    // link to one copy, which spares the disk a thousand writes of it.
    Scratch first_input;
    build(first_input, {fixture.front()});
    const std::vector<Entry> rest(fixture.begin() + 1, fixture.end());
    const auto [error, twice] = GetParam();
    // Each run has a scratch directory of its own, so several go at once.
    const int at_once = 6;
    int struck = 0;
    for (int first = 1, reached = 1; reached; first += at_once) {
        std::vector<std::unique_ptr<Scratch>> scratches;
        std::vector<pid_t> pids;
        for (int nth = first; nth < first + at_once; ++nth) {
            scratches.push_back(std::make_unique<Scratch>());
            build(*scratches.back(), rest);
            fs::create_hard_link(first_input.work() / "1.in", scratches.back()->work() / "1.in");
            Inject fault{"any", "", nth, error};
            if (twice)
                fault.nths = std::to_string(nth) + "," + std::to_string(nth + 1);
            pids.push_back(start(*scratches.back(), fault));
        }
        reached = 0;
        for (int nth = first; nth < first + at_once; ++nth) {
            SCOPED_TRACE(std::string(strerrorname_np(error)) + (twice ? " twice" : "") + " at call " +
                         std::to_string(nth));
            const Scratch& scratch = *scratches[std::size_t(nth - first)];
            const Outcome r = finish(scratch, pids[std::size_t(nth - first)]);
            std::string injected = slurp(scratch.root() / "fault.log");
            // A run past the last call is a whole, right run: one that never
            // started is no call out of reach, and fails here.
            if (injected.empty()) {
                EXPECT_EQ(r.status, 0) << "no call was struck, and the run failed: " << r.err;
                EXPECT_EQ(r.err, "");
                for (const auto& [out, bytes] : right)
                    EXPECT_TRUE(slurp(scratch.work() / out) == bytes) << out << " is wrong after a run that no fault struck";
                continue;
            }
            ++reached;
            injected.resize(injected.find('\n') + 1);
            ++struck;
            const std::string call = injected.substr(0, injected.find(' '));
            const std::string name = injected.substr(call.size() + 1, injected.size() - call.size() - 2);
            // A failure is blamed on the file struck, or on the output whose
            // replacement the call was part of: calls on the file that a
            // symlink leads to, and on the new file, which goes by the
            // directory's name or by a name of its own.
            const bool fresh = name == "." || name.find(".tokstrip-") != std::string::npos;
            // The directory's flush, opened and made at the end, names the
            // directory, and every rewrite has landed.
            const bool unflushed =
                name == "." && !r.err.empty() &&
                r.err == unflushed_report(windows ? r.err.substr(10, r.err.find(": ", 10) - 10) : ".", error);
            if (unflushed) {
                EXPECT_EQ(r.status, 1);
            }
            // The Windows program's turn is taken on the folder that it opens
            // first, by a mutex in the first namespace that takes it: where
            // either fails, it says that it goes on alone, and the run is
            // whole.
            if (windows && (injected == "opendir .\n" || injected.rfind("mutex ", 0) == 0) &&
                r.err == printed(message::alone, words(error).c_str())) {
                EXPECT_EQ(r.status, 0);
                for (const auto& [out, bytes] : right)
                    EXPECT_TRUE(slurp(scratch.work() / out) == bytes) << out << " is wrong after a run that went on alone";
                continue;
            }
            const std::string blamed = r.err.empty() || unflushed ? "" : r.err.substr(10, r.err.find(": ", 10) - 10);
            const int index = blamed.empty() ? 0 : std::stoi(blamed.substr(blamed[0] == '.'));

            EXPECT_EQ(r.out, "");
            const bool reported = r.status != 0 || !r.err.empty();
            if (reported && !unflushed) {
                EXPECT_EQ(r.status, 1);
                // Windows opens no directory, and says only that access is
                // denied: where the look at what the name is fails, that
                // refusal is what is reported.
                const bool refused_directory = windows && injected == "stat 4.in\n" && blamed == "4.in";
                EXPECT_EQ(r.err, report(blamed, refused_directory ? EACCES : error)) << injected;
                EXPECT_TRUE(blamed == name || blamed == "." + name || (fresh && (index == 6 || index == 10)))
                    << r.err << " after " << injected;
                EXPECT_NE(error, EINTR) << "an interrupted call was reported: " << injected;
            }
            for (int i = 1; i <= 100; ++i) {
                const std::string out = output_name(i);
                const std::string got = slurp(scratch.work() / out);
                const std::string want = right.count(out) ? right.at(out) : "";
                const std::string old = before.count(out) ? before.at(out) : "";
                if (!reported || i != index) {
                    EXPECT_TRUE(got == want) << out << " is wrong after " << injected;
                } else if (i == 6 || i == 10) {
                    EXPECT_TRUE(got == want || got == old) << out << " is damaged after " << injected;
                } else {
                    EXPECT_TRUE(want.compare(0, got.size(), got) == 0 || got == old)
                        << out << " holds bytes not of its token after " << injected;
                }
            }
            EXPECT_TRUE(slurp(scratch.work() / "6.in") == right.at("6.in")) << "6.in after " << injected;
            EXPECT_EQ(slurp(scratch.work() / "data9"), slurp(scratch.work() / ".9.in"));
            EXPECT_EQ(strays(scratch.work(), fixture), std::set<std::string>{}) << injected;
        }
    }
    EXPECT_TRUE(slurp(first_input.work() / "1.in") == *fixture.front().data) << "1.in was written";
    EXPECT_GT(struck, 300) << "the sweep reached too few calls";
    std::cout << "[ sweep    ] " << strerrorname_np(error) << (twice ? " twice" : "") << " at each of " << struck
              << " calls\n";
}

// Windows calls are never interrupted: there each call fails with EIO alone.
const Sweep sweeps[] = {{EIO, false}, {EINTR, false}, {EINTR, true}};

INSTANTIATE_TEST_SUITE_P(Faults, Sweeps, testing::ValuesIn(sweeps, sweeps + (windows ? 1 : 3)),
                         [](const auto& info) {
                             return strerrorname_np(info.param.error) + std::string(info.param.twice ? "_twice" : "");
                         });

} // namespace
} // namespace suite

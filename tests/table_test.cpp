// The token rule, case by case: each case builds a fixture in a fresh
// directory, runs the program there, and checks every output's bytes, the
// directory's contents, stderr and the exit status; then the same rule
// against a plain model, over every offset and over random batches.
#include "harness.hpp"

#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace suite {
namespace {

struct Case {
    const char* name;
    std::vector<Entry> fixture;
    // The exact bytes expected in these files after the run. Every other
    // output must exist as an empty regular file.
    Outputs expect;
    // Files that must be reported as failures, in order, each with its
    // error; they are left as the fixture made them.
    std::vector<std::pair<std::string, int>> failures = {};
    // Outputs the fixture made as symlinks, which must still be symlinks.
    std::set<std::string> links = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string long_token = pattern(over_two_buffers_odd);

// A long token of bytes below 0x20 that are not whitespace, and NUL.
const std::string low_controls = [] {
    const std::string bytes = "\0\x01\x08\x0e\x1b\x1c\x1f"s;
    std::string t;
    for (std::size_t i = 0; i < over_one_buffer; ++i)
        t += bytes[(i * 5 + i / 64) % bytes.size()];
    return t;
}();

// 1.in, and .1.in leading to it through 40 links: .1.in -> l1 -> ... ->
// l39 -> 1.in. Under Wine every path reaches the file through the drive's
// own link (dosdevices/z: -> /), which the kernel counts among its 40, so
// the chain there is one link shorter.
std::vector<Entry> forty_links()
{
    const int links = windows ? 39 : 40;
    std::vector<Entry> fixture = {file("1.in", " one tail\n"), symlink(".1.in", "l1")};
    for (int i = 1; i < links; ++i)
        fixture.push_back(symlink("l" + std::to_string(i), i < links - 1 ? "l" + std::to_string(i + 1) : "1.in"));
    return fixture;
}

std::vector<Case> cases()
{
    // Bytes that a Windows text-mode read turns into an end of input.
    const std::string ctrl_z = "ab\x1a"
                               "cd  ef";
    // The buffer's edges: a token or a run of whitespace that ends at one,
    // or a byte either side of it.
    constexpr std::size_t whole = buffer::size, half = whole / 2, quarter = whole / 4;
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
          file("3.in", long_token), file(".3.in", big(3 * long_token.size(), 'z'))},
         {{".1.in", "ab"}, {".3.in", long_token}}},
        {"long_token_across_buffers",
         {file("1.in", big(half - 1, ' ') + long_token + "\n" + big(over_one_buffer, 'q')),
          file("2.in", big(3 * half + 5, '\n') + "x y")},
         {{".1.in", long_token}, {".2.in", "x"}}},
        {"tokens_at_buffer_sizes",
         {file("1.in", pattern(quarter)), file("2.in", pattern(half)), file("3.in", " " + pattern(half)),
          file("4.in", pattern(half - 1) + " "), file("5.in", pattern(whole) + "\n"),
          file("6.in", pattern(whole - 1) + "\t"), file("7.in", pattern(whole + 1)),
          file("8.in", big(whole - 1, ' ') + pattern(3) + " "),
          file("9.in", big(whole, '\r') + pattern(whole))},
         {{".1.in", pattern(quarter)},
          {".2.in", pattern(half)},
          {".3.in", pattern(half)},
          {".4.in", pattern(half - 1)},
          {".5.in", pattern(whole)},
          {".6.in", pattern(whole - 1)},
          {".7.in", pattern(whole + 1)},
          {".8.in", pattern(3)},
          {".9.in", pattern(whole)}}},
        {"long_token_of_low_control_bytes",
         {file("1.in", "\n" + low_controls + "\v" + low_controls)},
         {{".1.in", low_controls}}},
        {"output_read_by_a_later_input",
         {file("7.in", " seven "), symlink("8.in", ".7.in")},
         {{".7.in", "seven"}, {".8.in", "seven"}}},
        // A dangling input is a missing one, though the output made for it
        // is where it leads, by the time its name is looked at again: that
        // file is empty, and none that was read.
        {"input_dangling_to_its_own_output",
         {symlink("1.in", ".1.in"), file("2.in", "two")},
         {{".1.in", ""}, {".2.in", "two"}}},
        // A new file takes the output's name, short token or long: a hard
        // link is split, and the input keeps its bytes.
        {"output_hard_linked_to_its_input",
         {file("5.in", "  five  trailing"), hardlink(".5.in", "5.in"),
          file("6.in", big(200000, '\t') + long_token + " rest of the file"), hardlink(".6.in", "6.in")},
         {{"5.in", "  five  trailing"},
          {".5.in", "five"},
          {"6.in", big(200000, '\t') + long_token + " rest of the file"},
          {".6.in", long_token}}},
        {"output_symlinked_to_its_input",
         {file("5.in", "\nshort\n"), symlink(".5.in", "5.in"), file("6.in", long_token),
          symlink(".6.in", "6.in")},
         {{"5.in", "short"}, {"6.in", long_token}},
         {},
         {".5.in", ".6.in"}},
        // Through 40 links, the most that the walk follows, as the system's
        // own lookup does.
        {"output_through_forty_links", forty_links(), {{"1.in", "one"}}, {}, {".1.in"}},
        {"output_to_dev_null_is_not_a_failure",
         {file("9.in", "nine"), symlink(".9.in", "/dev/null"), file("10.in", long_token),
          symlink(".10.in", "/dev/null")},
         {},
         {},
         {".9.in", ".10.in"}},
        {"output_is_a_directory",
         {file("5.in", "five"), dir(".5.in"), file("6.in", "six")},
         {{".6.in", "six"}},
         {{".5.in", EISDIR}}},
        {"output_is_a_dangling_symlink",
         {file("5.in", "five"), symlink(".5.in", "missing/.5.in"), file("6.in", "six")},
         {{".6.in", "six"}},
         {{".5.in", ENOENT}}},
        {"output_device_is_full",
         {file("3.in", "three"), symlink(".3.in", "/dev/full"), file("4.in", long_token),
          symlink(".4.in", "/dev/full"), file("5.in", ""), symlink(".5.in", "/dev/full"),
          file("6.in", "six")},
         {{".6.in", "six"}},
         {{".3.in", ENOSPC}, {".4.in", ENOSPC}},
         {".5.in"}},
        // An input that is there but cannot be opened is reported. When it
        // cannot even be examined, its output might be itself, and is kept.
        {"input_in_a_symlink_loop",
         {symlink("1.in", "1.in"), file(".1.in", "stale"), file("2.in", "two")},
         {{".1.in", "stale"}, {".2.in", "two"}},
         {{"1.in", ELOOP}}},
        {"every_failure_is_reported_in_order",
         {dir(".1.in"), dir(".50.in"), file("51.in", "ok"), dir(".100.in")},
         {{".51.in", "ok"}},
         {{".1.in", EISDIR}, {".50.in", EISDIR}, {".100.in", EISDIR}}},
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
    std::string reports;
    for (const auto& [name, error] : c.failures)
        reports += report(name, error);
    EXPECT_EQ(r.err, reports);

    for (const auto& [name, bytes] : c.expect)
        EXPECT_EQ(slurp(scratch.work() / name), bytes) << name;
    for (int i = 1; i <= 100; ++i) {
        const std::string name = output_name(i);
        const fs::path p = scratch.work() / name;
        if (c.expect.count(name) || std::any_of(c.failures.begin(), c.failures.end(),
                                                [&](const auto& f) { return f.first == name; }))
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

// An endless token, from /dev/zero, to a device that is full: the copy
// ends at the output's first failure, which is reported. A copy that went
// on would read for ever, and meet the CPU limit here.
TEST(Outputs, EndlessTokenEndsAtTheOutputsFailure)
{
    Scratch scratch;
    build(scratch, {symlink("1.in", "/dev/zero"), symlink(".1.in", "/dev/full"), file("2.in", "two")});
    const Outcome r = run(scratch, {}, {}, {"prlimit", "--cpu=30", "--"});
    EXPECT_EQ(r.err, report(".1.in", ENOSPC));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(scratch.work() / ".2.in"), "two");
}

// An output marked hidden, as a Samba share marks dot-files, is rewritten
// like any other, by either path. Wine keeps DOS attributes in this xattr.
// Windows refuses to open such a file with CREATE_ALWAYS (_O_TRUNC), which
// is why outputs are cut after they are open; Wine 8 does not refuse it, so
// under Wine this case shows the outcome but cannot fail on that mechanism.
TEST(Outputs, HiddenOutputsAreRewritten)
{
    Scratch scratch;
    build(scratch, {file("1.in", "one"), file(".1.in", "stale and longer"), file("2.in", long_token),
                    file(".2.in", big(2 * long_token.size(), 'z'))});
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
} // namespace suite

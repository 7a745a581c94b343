// The rewrite in place (replace::machine), run in process against a model
// of each platform's file system (model_fs.hpp), with another program's
// action before any one step, and before any two, in every regime. In each
// end state the man page's promises are checked; where CAVEATS name a
// window that no mechanism closes, the table of windows below lets that
// outcome through, for the regimes it names. A broken promise is printed
// with its trace: the regime, the steps in order with the action at each,
// and the end state.
#include "model_fs.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using model::fs;
using model::regime;

const std::string leaf = "a.in", initial = "tok rest\n", token = "tok";

// Platforms and volumes, as the two seams meet them.
constexpr bool T = true, F = false;
constexpr auto no = model::keeps::no, told = model::keeps::told, silently = model::keeps::silently;
// clang-format off
const regime regimes[] = {
    // name, then: windows, lease, exchange, unnamed, coarse, refuses, born marked, posix rename,
    // keeps the mark, plain known (the fields of model::regime, in order)
    {"Linux, lease, exchange",             F,  T,  T,  T,  F,  F,  F,  F,  no,       F},
    {"Linux, no lease, fine clock",        F,  F,  T,  T,  F,  F,  F,  F,  no,       F},
    {"Linux, no lease, one-second clock",  F,  F,  T,  T,  T,  F,  F,  F,  no,       F},
    {"Linux, lease, one-second clock",     F,  T,  T,  T,  T,  F,  F,  F,  no,       F},
    {"Linux, lease, plain rename",         F,  T,  F,  T,  F,  F,  F,  F,  no,       F},
    {"Linux, lease, no unnamed file",      F,  T,  T,  F,  F,  F,  F,  F,  no,       F},
    {"Linux, the cut",                     F,  T,  T,  T,  F,  T,  F,  F,  no,       F},
    {"Windows NTFS",                       T,  F,  F,  F,  F,  F,  T,  T,  no,       F},
    {"Windows plain (Wine, FAT)",          T,  F,  F,  F,  F,  F,  F,  F,  no,       F},
    {"Windows share keeping the mark",     T,  F,  F,  F,  F,  F,  F,  F,  told,     T},
    {"Windows share keeping it silently",  T,  F,  F,  F,  F,  F,  F,  F,  silently, T},
    {"Windows, the cut",                   T,  F,  F,  F,  F,  T,  F,  F,  no,       F},
};
// clang-format on

// How the run ended, for the checks.
struct end_state {
    sys::outcome ended = sys::outcome::done;
    bool clean = true, exit0 = false, killed = false, power = false;
    bool placed_at_exit = false; // whether, as the run exited, its token had taken the name
    std::string left;
    sys::leftover holds = sys::leftover::token;
    int original = 0;
};

struct killed {};
struct power_lost {};

// Another program's open of the file that a name leads to, for writing:
// refused where Windows refuses it, held back where a lease holds it (the
// holder is told, and `then` is done once it lets go), else done now.
bool open_for_writing(fs& f, int n, std::function<void()> then)
{
    if (n < 0)
        return false;
    if (f.r_.windows) {
        if ((n == f.original && f.held) || n == f.fresh)
            return false;
        then();
        return true;
    }
    if (n == f.original && f.held) {
        f.lease_broken = true;
        f.waiters.push_back({n, std::move(then)});
    } else if (n == f.fresh && f.watched) {
        f.fresh_broken = true;
        f.waiters.push_back({n, std::move(then)});
    } else {
        then();
    }
    return true;
}

// A write of the same size into node n, as another program's, which
// found it at step `opened` (by the new file's name: `via_temp`).
void scribble(fs& f, int n, bool times_back, bool append, int opened = -1, bool via_temp = false)
{
    model::node& x = f.nodes[n];
    const std::uint64_t size = x.bytes.size(), written = x.written, changed = x.changed;
    if (append)
        x.bytes += "+";
    else if (!x.bytes.empty())
        x.bytes[0] = char('A' + f.step % 26);
    else
        x.bytes = "W";
    f.touch(n, true);
    if (times_back)
        x.written = written;
    x.theirs = true;
    x.last_write = f.step;
    x.opened_at = opened >= 0 ? opened : f.step;
    x.via_temp = via_temp;
    x.unseen = x.bytes.size() == size && x.written == written && x.changed == changed;
    x.times_back = times_back;
    x.durable = x.bytes;
}

// Another program's save: a new file renamed over the name (on Windows,
// refused over a file that anyone holds open).
bool save_over(fs& f, const std::string& bytes)
{
    const int old = f.at(leaf);
    if (f.r_.windows && old >= 0 && (f.open_by_run(old) || f.holder == old))
        return false;
    const int n = f.make_node(bytes);
    f.nodes[n].theirs = f.nodes[n].saved = true;
    f.nodes[n].last_write = f.step;
    f.nodes[n].durable = bytes;
    if (old >= 0)
        f.nodes[old].disowned = true;
    f.name(leaf, n);
    return true;
}

// Whether Windows lets another program rename or delete what a name leads
// to: the run's new file shares nothing.
bool may_move(const fs& f, int n) { return n >= 0 && !(f.r_.windows && n == f.fresh); }

struct action {
    const char* name;
    bool (*act)(fs& f);
};

const action actions[] = {
    {"writes into the original",
     [](fs& f) {
         const int n = f.at(leaf), at = f.step;
         return open_for_writing(f, n, [&f, n, at] { scribble(f, n, false, false, at); });
     }},
    {"writes into the original and puts its times back",
     [](fs& f) {
         const int n = f.at(leaf), at = f.step;
         return open_for_writing(f, n, [&f, n, at] { scribble(f, n, true, false, at); });
     }},
    {"appends to the original",
     [](fs& f) {
         const int n = f.at(leaf), at = f.step;
         return open_for_writing(f, n, [&f, n, at] { scribble(f, n, false, true, at); });
     }},
    {"stores through a mapping made before",
     [](fs& f) {
         if (f.mapping < 0)
             return false;
         scribble(f, f.mapping, false, false);
         return true;
     }},
    {"saves by rename", [](fs& f) { return save_over(f, "saved\n"); }},
    {"saves keeping a backup",
     [](fs& f) {
         const int n = f.at(leaf);
         if (!may_move(f, n))
             return false;
         f.move(leaf, leaf + "~");
         return save_over(f, "saved anew\n");
     }},
    {"changes the mode",
     [](fs& f) {
         const int n = f.at(leaf);
         if (n < 0)
             return false;
         ++f.nodes[n].meta;
         f.touch(n, false);
         return true;
     }},
    {"removes the name",
     [](fs& f) {
         const int n = f.at(leaf);
         if (!may_move(f, n))
             return false;
         f.nodes[n].disowned = true;
         f.unname(leaf);
         return true;
     }},
    {"moves the name",
     [](fs& f) {
         const int n = f.at(leaf);
         if (!may_move(f, n))
             return false;
         f.move(leaf, "moved.in");
         return true;
     }},
    {"opens it for writing and holds it",
     [](fs& f) {
         const int n = f.at(leaf);
         if (f.holder >= 0)
             return false;
         const int at = f.step;
         return open_for_writing(f, n, [&f, n, at] {
             f.holder = n;
             f.held_since = at;
         });
     }},
    {"writes through the new file's name",
     [](fs& f) {
         char temp[64];
         sys::new_file_name(temp, sizeof temp, 1, 0);
         const int n = f.at(temp), at = f.step;
         return open_for_writing(f, n, [&f, n, at] { scribble(f, n, false, false, at, true); });
     }},
    {"removes the new file's name",
     [](fs& f) {
         char temp[64];
         sys::new_file_name(temp, sizeof temp, 1, 0);
         const int n = f.at(temp);
         if (!may_move(f, n))
             return false;
         f.nodes[n].disowned = true;
         f.unname(temp);
         return true;
     }},
    {"a second run, going on alone, rewrites it",
     [](fs& f) {
         const int n = f.at(leaf);
         if (n < 0)
             return false;
         const std::string& bytes = f.nodes[n].bytes;
         return save_over(f, bytes.substr(0, bytes.find_first_of(" \n")));
     }},
    {"the run is killed", [](fs&) -> bool { throw killed{}; }},
    {"the power is lost", [](fs&) -> bool { throw power_lost{}; }},
};
constexpr int n_actions = int(sizeof actions / sizeof *actions);
constexpr int mapped = 3; // the store through a mapping, which is made before the run

// The windows that CAVEATS name, which no mechanism closes: an outcome
// that one of them explains is let through, in the regimes it names.
enum class window {
    unseen,
    unseen_leased,
    unseen_traded,
    plain_write,
    saved_over,
    late,
    fresh_late,
    moved_cut,
    kill_part,
    kill_empty,
    mark_kept
};
struct allowed {
    window what;
    bool (*in)(const regime& r);
    const char* where;
    const char* words; // the man page's, as its source has them, lines joined
};
const allowed windows[] = {
    {window::unseen, [](const regime& r) { return !r.windows && !r.lease; },
     "CAVEATS, Linux, where no lease can be had",
     "a same-size write within one tick of a coarse clock (a second on ext2 and ext3 with 128-byte "
     "inodes), or one after the last look, before the exchange, the removal or the cut, is lost unseen"},
    {window::unseen_leased, [](const regime& r) { return !r.windows && r.lease && r.coarse; },
     "CAVEATS, Linux, before the lease",
     "Before the lease, or where none can be had, a same-size write within one tick of a coarse clock"},
    {window::unseen_traded, [](const regime& r) { return !r.windows && !r.lease; },
     "CAVEATS, Linux, where no lease can be had",
     "So is a write with its times put back into the new file while it has the original's name, "
     "where the names are then traded back"},
    {window::plain_write, [](const regime& r) { return r.windows && !r.posix_rename; }, "CAVEATS, Windows",
     "Where only the plain rename is had, a write between the last look and the rename is lost"},
    {window::saved_over, [](const regime& r) { return !r.exchange; }, "CAVEATS, Everywhere",
     "a file saved over the original just before the rename is overwritten"},
    {window::late, [](const regime& r) { return !r.windows; }, "CAVEATS, Linux",
     "No lease keeps out an open that found the original before its name moved: "
     "its writes go into the removed file, and the run says so"},
    {window::fresh_late, [](const regime& r) { return !r.windows; }, "CAVEATS, Linux",
     "as it is made or removed, or moves to its name as it is removed, may be lost"},
    {window::moved_cut, [](const regime& r) { return r.refuses; }, "CAVEATS, Everywhere",
     "a name moved after the last look still leads its cut there"},
    {window::kill_part, [](const regime& r) { return !r.windows && !r.unnamed; }, "CAVEATS, Linux",
     "where the file system makes no unnamed file (NFS), a kill can leave part of the token there"},
    {window::kill_empty, [](const regime& r) { return r.windows && !r.born_marked; }, "CAVEATS, Windows",
     "on FAT, exFAT and shares, a kill as a new file is born can leave it empty"},
    {window::mark_kept, [](const regime& r) { return r.keeps_mark == model::keeps::silently; },
     "DIAGNOSTICS, lost with its token", "Windows: the volume kept the deletion mark it said it took off"},
};

bool open_window(const regime& r, window w)
{
    for (const allowed& a : windows)
        if (a.what == w && a.in(r))
            return true;
    return false;
}

struct schedule_item {
    int step, action;
};

struct run_result {
    int steps = 0;
    std::string broken; // the promise broken, or ""
    std::string trace;
    bool ended_early = false;
};

bool is_temp(const std::string& name) { return name.rfind(".tokstrip-1", 0) == 0; }

const char* holds_name(sys::leftover h)
{
    switch (h) {
    case sys::leftover::token: return "token";
    case sys::leftover::original: return "original";
    case sys::leftover::theirs: return "theirs";
    case sys::leftover::written: return "written";
    case sys::leftover::unknown: return "unknown";
    }
    return "?";
}

const char* outcome_name(sys::outcome o)
{
    static const char* const names[] = {"done", "failed", "replaced", "changed",
                                        "busy", "opened", "late",     "lost"};
    return names[int(o)];
}

// Whether a loss of node n is one that an open window explains.
bool explained(const fs& f, const end_state& e, int n)
{
    const model::node& x = f.nodes[n];
    const regime& r = f.r_;
    const bool after_look = x.last_write >= f.last_look;
    if (x.saved)
        return open_window(r, window::saved_over) && x.last_write >= f.last_name_look;
    // By the new file's name: the run's own new file, opened after the last
    // look at whether it was, or before it was watched; the original
    // there after the exchange, opened after the last look at its lease.
    if (x.via_temp && open_window(r, window::fresh_late) &&
        (n == e.original ? f.kept_at_remove >= 0 && x.opened_at >= f.kept_at_remove
                         : x.runs && (x.opened_at >= f.last_untouched || x.opened_at < f.watched_at)))
        return true;
    if (x.theirs && (x.unseen || after_look) &&
        (open_window(r, window::unseen) || open_window(r, window::plain_write)))
        return true;
    if (x.theirs && x.unseen && f.held_at >= 0 && x.opened_at < f.held_at &&
        open_window(r, window::unseen_leased))
        return true;
    if (x.runs && x.theirs && n != e.original && !x.via_temp && x.placed && (x.unseen || x.times_back) &&
        open_window(r, window::unseen_traded))
        return true;
    // By its name, before a rename moved it and after the last look.
    if (n == e.original && !x.via_temp && (e.ended == sys::outcome::late || e.killed) &&
        f.renamed_after_look >= 0 && x.opened_at >= f.renamed_after_look && open_window(r, window::late))
        return true;
    return n == e.original && (e.ended != sys::outcome::done || e.killed || e.power) &&
           open_window(r, window::mark_kept);
}

// What the names hold, for a trace.
std::string show(const fs& f, const std::map<std::string, int>& names, bool durable)
{
    std::string s;
    for (const auto& [name, n] : names) {
        const model::node& x = f.nodes[n];
        s += "  " + name + " -> #" + std::to_string(n) + " \"";
        for (char c : durable ? x.durable : x.bytes)
            s += c == '\n' ? std::string("\\n") : std::string(1, c);
        s += "\"";
        if (x.theirs)
            s += " (another program's)";
        if (x.runs)
            s += " (the run's)";
        s += "\n";
    }
    return s;
}

// The promises for one set of names. `durable`: as a power loss leaves them.
std::string check_names(const fs& f, const end_state& e, const std::map<std::string, int>& names,
                        bool durable)
{
    auto bytes = [&](int n) -> const std::string& { return durable ? f.nodes[n].durable : f.nodes[n].bytes; };
    const auto found = names.find(leaf);
    const int at_leaf = found == names.end() ? -1 : found->second;
    // The run's file has the name, whole, or had it until another program
    // wrote into it there, saved over it, moved it or removed it.
    const bool token_placed =
        (at_leaf >= 0 && f.nodes[at_leaf].runs && !f.nodes[at_leaf].cut_over && bytes(at_leaf) == token) ||
        (f.made >= 0 && f.nodes[f.made].placed && (at_leaf != e.original || f.made == e.original) &&
         (f.nodes[f.made].theirs || at_leaf != f.made));
    for (const auto& [name, n] : names) {
        const model::node& x = f.nodes[n];
        if (!is_temp(name) && !x.theirs && !(n == e.original && bytes(n) == initial) &&
            !(x.runs && x.placed && !x.cut_over && bytes(n) == token))
            return name + " holds neither its old bytes, its whole token, nor another program's write";
    }
    const bool moved_late =
        f.nodes[e.original].unnamed_at >= f.last_look && open_window(f.r_, window::moved_cut);
    if (e.exit0 && (durable ? !token_placed : !e.placed_at_exit) && !moved_late)
        return "exit 0, but " + leaf + " does not hold its token, or a file is left beside it";
    // A token placed over anything but the original as it was read is
    // stale, and the run must say so.
    if (e.exit0 && !moved_late && f.displaced >= 0 && f.displaced != e.original &&
        !explained(f, e, f.displaced))
        return "exit 0, but the token took the place of another program's file";
    if (e.exit0 && f.displaced == e.original && f.displaced_theirs && !explained(f, e, e.original))
        return "exit 0, but the token took the place of the original with another program's write in it";
    // No byte that anyone wrote is lost.
    for (int n = 0; n < int(f.nodes.size()); ++n) {
        const model::node& x = f.nodes[n];
        // What another program wrote is its own to make durable.
        const bool old = n == e.original && !token_placed && !x.disowned;
        if (!(durable ? old : old || (x.theirs && !x.disowned)))
            continue;
        bool named = durable && at_leaf >= 0 && f.nodes[at_leaf].theirs;
        for (const auto& [name, to] : names)
            named = named || to == n;
        if ((!named || x.cut_over) && !explained(f, e, n))
            return "#" + std::to_string(n) + "'s bytes, " +
                   (x.theirs ? "another program's write" : "the old bytes") + ", are lost";
    }
    // What is left beside the name.
    int temps = 0;
    for (const auto& [name, n] : names) {
        if (!is_temp(name))
            continue;
        ++temps;
        const model::node& x = f.nodes[n];
        const bool whole = x.runs && bytes(n) == token, old = n == e.original && bytes(n) == initial;
        if (e.power)
            continue; // what a power loss leaves in it is the disk's
        if (e.killed) {
            const bool part = x.runs && token.rfind(bytes(n), 0) == 0;
            if (!whole && !old && !x.theirs && !(part && open_window(f.r_, window::kill_part)) &&
                !(part && bytes(n).empty() && open_window(f.r_, window::kill_empty)))
                return name + " is left holding what no kill may leave";
            continue;
        }
        if (name != e.left)
            return name + " is left, and no report names it";
        bool right = false;
        switch (e.holds) {
        case sys::leftover::token: right = x.runs && !x.theirs && token.rfind(bytes(n), 0) == 0; break;
        case sys::leftover::original: right = n == e.original; break;
        case sys::leftover::theirs: right = !x.runs && n != e.original; break;
        case sys::leftover::written: right = x.runs && x.theirs; break;
        case sys::leftover::unknown: right = true; break;
        }
        if (!right)
            return name + " is left, reported as holding " + holds_name(e.holds) + ", which it does not";
    }
    if (temps > 1)
        return "more than one new file is left";
    return "";
}

std::string check(const fs& f, const end_state& e)
{
    if (!f.faults.empty())
        return f.faults.front();
    if (!e.power)
        return check_names(f, e, f.dir, false);
    // Every state a power loss may leave: the names on disk, then each
    // change since, in order.
    if (std::string broken = check_names(f, e, f.durable_dir, true); !broken.empty())
        return "after a power loss: " + broken + "\n" + show(f, f.durable_dir, true);
    for (const auto& names : f.journal)
        if (std::string broken = check_names(f, e, names, true); !broken.empty())
            return "after a power loss: " + broken + "\n" + show(f, names, true);
    return "";
}

// One run of one index's rewrite, with the adversary's actions at their
// steps. `traced`: the trace is written.
run_result run(const regime& r, bool linked, const std::vector<schedule_item>& schedule, bool traced)
{
    fs f(r);
    run_result result;
    end_state e;
    e.original = f.make_node(initial);
    f.nodes[e.original].durable = initial;
    f.dir[leaf] = e.original;
    if (linked)
        f.dir["b.in"] = e.original; // a hard link beside it
    f.sync_names();
    f.original = f.read = e.original;
    for (const schedule_item& s : schedule)
        if (s.action == mapped)
            f.mapping = e.original;
    const sys::file_id like = f.id(e.original);

    auto before = [&](const char* what) {
        for (const schedule_item& s : schedule) {
            if (s.step != f.step)
                continue;
            if (traced)
                result.trace += "    <- before " + std::to_string(f.step) + " " + what +
                                ", another program: " + actions[s.action].name + "\n";
            if (!actions[s.action].act(f) && traced)
                result.trace += "       (refused)\n";
        }
        if (traced)
            result.trace += std::string("  ") + std::to_string(f.step) + " " + what + "\n";
    };
    model::steps s(f, leaf, before);
    replace::machine m(s);
    try {
        try {
            e.ended = m.create(leaf.c_str(), like, 3);
            const int error = errno;
            if (e.ended == sys::outcome::done) {
                s.write(token.substr(0, 2));
                if (!m.wanted())
                    s.write(token.substr(2));
                (void)m.wanted();
                e.ended = m.commit();
            } else if (e.ended == sys::outcome::failed && (error == EACCES || error == EROFS) &&
                       like.links == 1) {
                // The cut, of a file with one name only.
                e.ended = m.cut(token.size());
            }
            e.clean = m.discard();
            e.left = m.left();
            e.holds = m.holds();
            s.at("flush_renames");
            if (f.flush_dir)
                f.sync_names();
            s.at("exit");
            e.exit0 = e.ended == sys::outcome::done && e.clean;
            const int at_leaf = f.at(leaf);
            // The name holds the run's file, whole, or had it until another
            // program wrote into it there, saved over it, moved or removed it.
            const bool away = at_leaf != f.made && (at_leaf != e.original || f.made == e.original);
            e.placed_at_exit = (at_leaf >= 0 && f.nodes[at_leaf].runs && f.nodes[at_leaf].bytes == token) ||
                               (f.made >= 0 && f.nodes[f.made].placed && (f.nodes[f.made].theirs || away));
            for (const auto& [name, n] : f.dir)
                e.placed_at_exit = e.placed_at_exit && !is_temp(name);
        } catch (const killed&) {
            e.killed = true;
            e.exit0 = false;
            result.ended_early = true;
        }
        // The run's end, or its death, lets go of what it held.
        f.let_go_original();
        f.close_fresh();
        if (f.holder >= 0)
            scribble(f, f.holder, false, false, f.held_since);
        if (!e.killed) {
            try {
                s.at("after the run");
            } catch (const killed&) {
                // a kill after the run ends nothing
            }
        }
    } catch (const power_lost&) {
        e.power = true;
        result.ended_early = true;
    }
    result.steps = f.step;
    result.broken = check(f, e);
    if (traced) {
        result.trace += std::string("  ended ") + outcome_name(e.ended) +
                        (e.exit0 ? ", exit 0" : ", exit 1") +
                        (e.left.empty() ? "" : ", left " + e.left + " holding " + holds_name(e.holds)) +
                        (e.killed ? ", killed" : "") + (e.power ? ", power lost" : "") + "\n";
        result.trace += show(f, f.dir, false);
    }
    return result;
}

struct tally {
    long runs = 0;
    bool failed = false, linked = false;
    std::vector<schedule_item> first;
    std::string broken;
};

void try_schedule(const regime& r, bool linked, const std::vector<schedule_item>& schedule, tally& t,
                  run_result& out)
{
    out = run(r, linked, schedule, false);
    ++t.runs;
    if (!out.broken.empty() && !t.failed) {
        t.failed = true;
        t.linked = linked;
        t.first = schedule;
        t.broken = out.broken;
    }
}

} // namespace

// Each window in the table is one that the man page names, in its words.
bool windows_named(const char* man_page)
{
    std::FILE* in = std::fopen(man_page, "r");
    if (!in) {
        std::printf("cannot read %s\n", man_page);
        return false;
    }
    std::string text;
    for (int c; (c = std::fgetc(in)) != EOF;)
        text += c == '\n' ? ' ' : char(c);
    std::fclose(in);
    bool all = true;
    for (const allowed& a : windows) {
        if (text.find(a.words) == std::string::npos) {
            std::printf("the explorer lets through a window that %s does not name: \"%s\"\n", a.where,
                        a.words);
            all = false;
        }
    }
    return all;
}

int main(int argc, char** argv)
{
    bool failed = argc > 1 && !windows_named(argv[1]);
    for (const regime& r : regimes) {
        const auto started = std::chrono::steady_clock::now();
        tally t;
        // The original alone, and with a hard link beside it.
        for (const bool linked : {false, true}) {
            run_result base;
            try_schedule(r, linked, {}, t, base);
            // Every single action at every step, then every pair at any two.
            std::vector<std::pair<schedule_item, int>> singles;
            for (int k = 0; k <= base.steps; ++k) {
                for (int a = 0; a < n_actions; ++a) {
                    run_result one;
                    try_schedule(r, linked, {{k, a}}, t, one);
                    if (!one.ended_early)
                        singles.push_back({{k, a}, one.steps});
                }
            }
            if (t.failed)
                continue;
            for (const auto& [first, steps] : singles) {
                for (int k = first.step; k <= steps; ++k) {
                    for (int a = 0; a < n_actions; ++a) {
                        if (k == first.step && a == first.action)
                            continue;
                        run_result two;
                        try_schedule(r, linked, {first, {k, a}}, t, two);
                    }
                }
            }
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        std::printf("%-36s %9ld interleavings %8.0f ms\n", r.name, t.runs, ms);
        if (t.failed) {
            failed = true;
            const run_result again = run(r, t.linked, t.first, true);
            std::printf("BROKEN in %s%s: %s\n%s\n", r.name, t.linked ? ", with a hard link" : "",
                        t.broken.c_str(), again.trace.c_str());
        }
    }
    std::fflush(stdout);
    return failed ? 1 : 0;
}

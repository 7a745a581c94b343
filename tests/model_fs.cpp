#include "model_fs.hpp"

#include <cerrno>

namespace model {

int fs::make_node(std::string bytes)
{
    node n;
    n.bytes = std::move(bytes);
    n.written = n.changed = time();
    nodes.push_back(n);
    return int(nodes.size()) - 1;
}

sys::file_id fs::id(int n) const
{
    sys::file_id i;
    i.volume = 1;
    i.index = std::uint64_t(n) + 1;
    i.regular = true;
    i.size = nodes[n].bytes.size();
    for (const auto& [name, to] : dir)
        i.links += to == n;
    i.written = nodes[n].written;
    i.changed = nodes[n].changed;
    return i;
}

int fs::at(const std::string& name) const
{
    const auto found = dir.find(name);
    return found == dir.end() ? -1 : found->second;
}

// A change of names is on disk once the directory is flushed (POSIX), or
// the file is (Windows); until then a power loss leaves any prefix of the
// changes made since.
void fs::name(const std::string& name, int n)
{
    if (const int old = at(name); old >= 0 && old != n) {
        nodes[old].changed = time(); // its link count falls (inode(7))
        nodes[old].unnamed_at = step;
    }
    dir[name] = n;
    nodes[n].changed = time(); // a rename moves the ctime of the file it moves
    journal.push_back(dir);
}

// A name taken away moves the ctime of its file, whose link count it
// changes (inode(7)).
void fs::unname(const std::string& name)
{
    if (const int n = at(name); n >= 0) {
        nodes[n].changed = time();
        nodes[n].unnamed_at = step;
    }
    dir.erase(name);
    journal.push_back(dir);
}

void fs::move(const std::string& from, const std::string& to)
{
    const int n = at(from);
    if (const int old = at(to); old >= 0)
        nodes[old].disowned = true; // replaced, as its mover meant
    dir.erase(from);
    dir[to] = n;
    nodes[n].changed = time();
    nodes[n].unnamed_at = step;
    journal.push_back(dir);
}

void fs::sync_names()
{
    durable_dir = dir;
    journal.clear();
}

// A write moves both times; a change of status, the change time alone
// (ChmodMovesOnlyTheCtime).
void fs::touch(int n, bool write)
{
    if (write)
        nodes[n].written = time();
    nodes[n].changed = time();
}

// A lease let go lets the opens that it held back go on
// (OpenForWritingBreaksTheReadLease, TruncateBreaksTheReadLease).
void fs::release(int n)
{
    std::vector<waiting> go, stay;
    for (auto& w : waiters)
        (w.node == n ? go : stay).push_back(std::move(w));
    waiters = std::move(stay);
    for (auto& w : go)
        w.then();
}

void fs::let_go_original()
{
    const int n = original;
    original = -1;
    held = false;
    if (n >= 0)
        release(n);
}

// A new file marked for deletion goes as it is closed
// (FILE_FLAG_DELETE_ON_CLOSE, FileDispositionInfo: learn.microsoft.com,
// "FILE_DISPOSITION_INFO structure").
void fs::close_fresh()
{
    const int n = fresh;
    fresh = -1;
    watched = false;
    if (n < 0)
        return;
    if (nodes[n].marked) {
        for (auto it = dir.begin(); it != dir.end();) {
            if (it->second == n) {
                it = dir.erase(it);
                journal.push_back(dir);
            } else {
                ++it;
            }
        }
    }
    release(n);
}

steps::steps(fs& f, const std::string& leaf, std::function<void(const char*)> before)
    : f_(f), leaf_(leaf), before_(std::move(before))
{
    char name[64];
    sys::new_file_name(name, sizeof name, 1, 0);
    temp_ = name;
    const regime& r = f.r_;
    v_.exchange = r.exchange;
    v_.marks = r.windows && !r.unnamed;
    v_.rename_holds = !r.plain_known;
    v_.looks_after = r.windows;
    v_.carries = r.windows ? 3 : 0;
    v_.fresh_alone = r.windows;
}

void steps::at(const char* what)
{
    f_.now += 1'000'000; // a millisecond a step: a coarse clock does not tick within a run
    before_(what);
    ++f_.step;
}

// A step on a file that the run has closed fails, as on a closed
// descriptor.
bool steps::closed(int n)
{
    if (n >= 0)
        return false;
    errno = EBADF;
    return true;
}

void steps::write(const std::string& bytes)
{
    at("write");
    if (closed(f_.fresh))
        return;
    f_.nodes[f_.fresh].bytes += bytes;
    f_.touch(f_.fresh, true);
}

bool steps::find(const char*, int, sys::file_id& seen, bool& told)
{
    at("find");
    // Windows opens the name to learn the original's path; POSIX only
    // resolves it.
    told = f_.r_.windows;
    if (told) {
        const int n = f_.at(leaf_);
        if (n < 0) {
            errno = ENOENT;
            return false;
        }
        seen = f_.id(n);
        f_.looked(n, true);
    }
    return true;
}

// A read lease is refused while another writer or a writable mapping is
// open (ReadLeaseRefusedByAnotherWriter, ReadLeaseRefusedByWritableMapping);
// the hold sharing no writing is refused by a handle open for writing (the
// hold's row of facts_windows.c). Elsewhere there is no exclusion.
replace::exclusion steps::exclude()
{
    at("exclude");
    if (!f_.r_.lease && !f_.r_.windows)
        return replace::exclusion::none;
    if (f_.writer_on(f_.original))
        return replace::exclusion::busy;
    if (!f_.held)
        f_.held_at = f_.step;
    f_.held = true;
    f_.lease_broken = false;
    return replace::exclusion::held;
}

sys::outcome steps::kept()
{
    at("kept");
    f_.last_kept = f_.step;
    return f_.held && f_.lease_broken ? sys::outcome::opened : sys::outcome::done;
}

void steps::let_go()
{
    at("let_go");
    f_.let_go_original();
}

bool steps::look(replace::name which, sys::file_id& id)
{
    at(which == replace::name::original ? "look original" : "look fresh");
    const int n = f_.at(which == replace::name::original ? leaf_ : temp_);
    if (which == replace::name::original)
        f_.looked(n, true);
    if (n < 0) {
        errno = ENOENT;
        return false;
    }
    id = f_.id(n);
    return true;
}

bool steps::status(sys::file_id& id)
{
    at("status");
    if (closed(f_.original))
        return false;
    f_.looked(f_.original, false);
    id = f_.id(f_.original);
    return true;
}

replace::step steps::make_unnamed()
{
    at("make_unnamed");
    if (!f_.r_.unnamed)
        return replace::step::refused;
    if (f_.r_.refuses) {
        errno = EACCES;
        return replace::step::failed;
    }
    f_.fresh = f_.made = f_.make_node("");
    f_.nodes[f_.fresh].runs = true;
    return replace::step::done;
}

sys::outcome steps::make(int attempt, replace::birth& born)
{
    at("make");
    if (f_.r_.refuses) {
        errno = EACCES;
        return sys::outcome::failed;
    }
    char name[64];
    sys::new_file_name(name, sizeof name, 1, attempt);
    if (f_.at(name) >= 0) {
        errno = EEXIST;
        return sys::outcome::failed;
    }
    temp_ = name;
    f_.fresh = f_.made = f_.make_node("");
    f_.nodes[f_.fresh].runs = true;
    // FileDispositionInfoEx with FILE_DISPOSITION_FLAG_ON_CLOSE, taken on
    // NTFS from Windows 10 1709 (learn.microsoft.com,
    // "FILE_DISPOSITION_INFORMATION_EX structure").
    f_.nodes[f_.fresh].marked = f_.r_.born_marked;
    born = f_.r_.born_marked ? replace::birth::marked : replace::birth::named;
    f_.name(name, f_.fresh);
    return sys::outcome::done;
}

bool steps::mark(bool marked)
{
    at(marked ? "mark" : "unmark");
    if (closed(f_.fresh))
        return false;
    // A share's server may take the clear of the mark and keep the mark
    // (the seam's own finding; FileDispositionInfo, learn.microsoft.com).
    if (marked || f_.r_.keeps_mark == keeps::no)
        f_.nodes[f_.fresh].marked = marked;
    return true;
}

// FileStandardInfo's DeletePending, which a volume that keeps the mark
// silently does not set.
bool steps::mark_stays()
{
    at("mark_stays");
    if (closed(f_.fresh))
        return false;
    return f_.nodes[f_.fresh].marked && f_.r_.keeps_mark != keeps::silently;
}

void steps::mark_stayed() { v_.marks = true; }

// A write lease on the new file, where leases are had: any other open
// breaks it (WriteLeaseOnlyOnTheOneDescriptor). On Windows nobody else can
// open the new file while it is open, sharing nothing.
void steps::watch_fresh()
{
    at("watch_fresh");
    f_.watched_at = f_.step;
    if (f_.r_.lease) {
        f_.watched = true;
        f_.fresh_broken = false;
    }
}

sys::outcome steps::untouched()
{
    at("untouched");
    f_.last_untouched = f_.step;
    return f_.watched && f_.fresh_broken ? sys::outcome::opened : sys::outcome::done;
}

// linkat from /proc moves only the new file's ctime (LinkatFromProcMovesOnlyTheCtime).
bool steps::name_fresh(int attempt)
{
    at("name_fresh");
    if (closed(f_.fresh))
        return false;
    char name[64];
    sys::new_file_name(name, sizeof name, 1, attempt);
    if (f_.at(name) >= 0) {
        errno = EEXIST;
        return false;
    }
    temp_ = name;
    f_.name(name, f_.fresh);
    return true;
}

bool steps::identify_fresh(sys::file_id& id)
{
    at("identify_fresh");
    if (closed(f_.fresh))
        return false;
    id = f_.id(f_.fresh);
    return true;
}

bool steps::carry(sys::file_id& seen)
{
    at("carry");
    if (closed(f_.fresh) || closed(f_.original))
        return false;
    f_.nodes[f_.fresh].meta = f_.nodes[f_.original].meta;
    f_.touch(f_.fresh, false);
    seen = f_.id(f_.original);
    f_.looked(f_.original, false);
    return true;
}

int steps::carried_still()
{
    at("carried_still");
    if (closed(f_.fresh) || closed(f_.original))
        return -1;
    return f_.nodes[f_.fresh].meta == f_.nodes[f_.original].meta ? 1 : 0;
}

bool steps::flush()
{
    at("flush");
    if (closed(f_.fresh))
        return false;
    f_.nodes[f_.fresh].durable = f_.nodes[f_.fresh].bytes;
    return true;
}

// The exchange moves the ctime of both files (ExchangeMovesTheCtimeOfBoth).
replace::step steps::exchange()
{
    at("exchange");
    if (!f_.r_.exchange)
        return replace::step::refused;
    const int a = f_.at(leaf_), b = f_.at(temp_);
    if (a < 0 || b < 0) {
        errno = ENOENT;
        return replace::step::failed;
    }
    f_.dir[leaf_] = b;
    f_.dir[temp_] = a;
    if (f_.nodes[b].runs) {
        f_.displaced = a;
        f_.displaced_theirs = f_.nodes[a].theirs;
    }
    f_.nodes[b].placed = f_.nodes[b].runs;
    f_.touch(a, false);
    f_.touch(b, false);
    f_.journal.push_back(f_.dir);
    return replace::step::done;
}

// On Windows the new file is renamed through its own handle. The plain
// rename is refused over a target that any handle holds open (the plain
// rename's row of facts_windows.c); the one with POSIX semantics, only
// where a handle shares no deletion (learn.microsoft.com,
// "FILE_RENAME_INFORMATION structure", FILE_RENAME_POSIX_SEMANTICS).
replace::step steps::rename()
{
    at("rename");
    const int target = f_.at(leaf_);
    if (f_.r_.windows) {
        if (closed(f_.fresh))
            return replace::step::failed;
        if (!f_.r_.posix_rename && v_.rename_holds) {
            v_.rename_holds = false; // learned for the volume
            return replace::step::refused;
        }
        const bool others = f_.holder == target || f_.mapping == target;
        if (target >= 0 && (others || (!f_.r_.posix_rename && target == f_.original)))
            return replace::step::passing;
        for (auto it = f_.dir.begin(); it != f_.dir.end(); ++it)
            if (it->second == f_.fresh && it->first != leaf_) {
                f_.dir.erase(it);
                break;
            }
        f_.renamed_after_look = f_.last_name_look;
        f_.displaced = target;
        f_.displaced_theirs = target >= 0 && f_.nodes[target].theirs;
        f_.name(leaf_, f_.fresh);
        f_.nodes[f_.fresh].placed = true;
        return replace::step::done;
    }
    const int moved = f_.at(temp_);
    if (moved < 0) {
        errno = ENOENT;
        return replace::step::failed;
    }
    f_.renamed_after_look = f_.last_name_look;
    f_.displaced = f_.at(leaf_);
    f_.displaced_theirs = f_.displaced >= 0 && f_.nodes[f_.displaced].theirs;
    f_.dir.erase(temp_);
    f_.name(leaf_, moved);
    f_.nodes[moved].placed = f_.nodes[moved].runs;
    return replace::step::done;
}

bool steps::wait(int refused)
{
    at("wait");
    f_.now += 100'000'000;
    return refused < 3;
}

// Nothing may be removed that the run does not hold open, and on Windows
// its new file, which nobody else could open.
replace::step steps::remove()
{
    at("remove");
    const int n = f_.at(temp_);
    if (n < 0) {
        errno = ENOENT;
        return replace::step::failed;
    }
    f_.kept_at_remove = f_.last_kept;
    if (!f_.open_by_run(n) && !(f_.r_.windows && f_.nodes[n].runs))
        f_.faults.push_back("removed " + temp_ + ", a file that the run did not hold open");
    f_.unname(temp_);
    return replace::step::done;
}

// POSIX: the directory is flushed at the end of the run; Windows: the file
// is, and its rename with it.
void steps::placed()
{
    at("placed");
    if (f_.r_.windows && f_.fresh >= 0) {
        f_.nodes[f_.fresh].durable = f_.nodes[f_.fresh].bytes;
        f_.sync_names();
    } else {
        f_.flush_dir = true;
    }
}

void steps::close_fresh()
{
    at("close_fresh");
    f_.close_fresh();
}

// The cut's exclusion on Linux is a write lease on the original, taken
// once the read lease is let go, which lets a waiting writer go on first;
// it is refused while any other descriptor is open
// (WriteLeaseOnlyOnTheOneDescriptor).
replace::exclusion steps::take_for_cut()
{
    at("take_for_cut");
    if (!f_.r_.lease && !f_.r_.windows)
        return replace::exclusion::none;
    if (!f_.r_.windows) {
        f_.held = false;
        f_.release(f_.original);
    }
    if (f_.writer_on(f_.original))
        return replace::exclusion::busy;
    f_.held = true;
    f_.lease_broken = false;
    return replace::exclusion::held;
}

bool steps::cut(std::uint64_t size)
{
    at("cut");
    if (closed(f_.original))
        return false;
    node& n = f_.nodes[f_.original];
    n.cut_over = n.theirs;
    f_.displaced = f_.original;
    f_.displaced_theirs = n.theirs;
    n.placed = true;
    f_.made = f_.original;
    n.bytes.resize(size);
    n.durable = n.bytes;
    n.runs = true;
    f_.touch(f_.original, true);
    f_.let_go_original();
    return true;
}

bool steps::hold_stops()
{
    at("hold_stops");
    return true;
}

void steps::release_stops() { at("release_stops"); }

void steps::end() { at("end"); }

} // namespace model

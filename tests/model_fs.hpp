// A model of one directory on each platform's file system, and the steps
// of the rewrite in place (replace::steps) given their meaning on it, for
// the explorer (explorer_test.cpp). Each rule of the model is one that
// facts_posix_test.cpp measures on the real kernel, or facts_windows.c
// under Wine; where neither can show it, the Microsoft page it comes from
// is named beside it.
#pragma once

#include "replace.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace model {

// Whether a volume keeps a deletion mark that it was asked to take off,
// and whether a look at the file then says so.
enum class keeps { no, told, silently };

// A platform and volume, as the rewrite meets it.
struct regime {
    const char* name;
    bool windows;
    bool lease;        // Linux: a read lease can be had on the original
    bool exchange;     // two names can trade their files
    bool unnamed;      // the file system makes a new file without a name
    bool coarse;       // times tick once a second
    bool refuses;      // the directory takes no new file: the cut
    bool born_marked;  // Windows: a new file is born marked (FileDispositionInfoEx)
    bool posix_rename; // Windows: the rename with POSIX semantics is taken
    keeps keeps_mark;  // Windows: the volume keeps a mark it was asked to take off
    bool plain_known;  // Windows: the volume is known from an earlier index to take only the plain rename
};

// One file's node.
struct node {
    std::string bytes, durable; // now, and what a power loss leaves
    std::uint64_t written = 0, changed = 0;
    int meta = 0;            // mode, owner, ACL, attributes: one value
    bool marked = false;     // Windows: deletion pending as its last handle closes
    bool theirs = false;     // another program wrote it or made it
    bool runs = false;       // the run made it
    bool disowned = false;   // another program replaced or removed it by its name, as it meant to
    int last_write = -1;     // the step of another program's last write into it
    int opened_at = -1;      // the step at which that write's open found it
    bool via_temp = false;   // by the new file's name
    bool unseen = false;     // a write into it moved no time and no size
    bool times_back = false; // its times were put back after the write
    bool saved = false;      // another program saved it over the name
    int unnamed_at = -1;     // the step at which it last lost a name
    bool cut_over = false;   // the run cut it with another program's write in it
    bool placed = false;     // the run's new file, which has had the original's name
};

// Another program's open that a lease holds back: it goes on once the
// lease is let go, and does what it came to do then.
struct waiting {
    int node;
    std::function<void()> then;
};

class fs {
public:
    explicit fs(const regime& r) : r_(r) {}

    const regime& r_;
    std::vector<node> nodes;
    std::map<std::string, int> dir, durable_dir;
    std::vector<std::map<std::string, int>> journal; // the name changes not yet on disk, in order
    std::uint64_t now = 5'000'000'001;               // just after a second begins
    int step = 0;

    // What the run holds.
    int original = -1; // the original, open
    bool held = false; // writers kept out of it: a read lease, a share mode
    int held_at = -1;  // the step at which they were first kept out
    bool lease_broken = false;
    int fresh = -1;                // the new file, open
    int made = -1;                 // the new file, open or not
    int displaced = -1;            // what had the original's name as the new file took it
    bool displaced_theirs = false; // with another program's write in it then
    bool watched = false;          // a write lease on the new file
    bool fresh_broken = false;
    bool flush_dir = false;      // POSIX: the directory is flushed at the end of the run
    int read = -1;               // the file that the run read
    int last_look = -1;          // the step after the run's last look that found it, by name or held open
    int last_name_look = -1;     // the same, by name only
    int last_untouched = -1;     // the step after the run's last look at whether its new file was opened
    int watched_at = -1;         // the step after the run began to watch its new file
    int last_kept = -1;          // the step after the run's last look at its exclusion
    int renamed_after_look = -1; // the last look by name before the rename over it
    int kept_at_remove = -1;     // the last look at the exclusion before the new file's name was removed
    std::vector<waiting> waiters;
    std::vector<std::string> faults; // what the model saw the run do that it must not

    // Another program's.
    int holder = -1; // a file it holds open for writing
    int held_since = -1;
    int mapping = -1; // a file it has mapped for writing

    std::uint64_t time() const { return r_.coarse ? now / 1'000'000'000 * 1'000'000'000 : now; }
    int make_node(std::string bytes);
    sys::file_id id(int n) const;
    int at(const std::string& name) const;
    void name(const std::string& name, int n);
    void unname(const std::string& name);
    void move(const std::string& from, const std::string& to);
    void sync_names();
    void touch(int n, bool write);
    void looked(int n, bool by_name)
    {
        if (n == read) {
            last_look = step;
            if (by_name)
                last_name_look = step;
        }
    }
    void let_go_original();
    void close_fresh();
    void release(int n);
    bool open_by_run(int n) const { return n == original || n == fresh; }
    bool writer_on(int n) const { return holder == n || mapping == n; }
};

// The steps on the model. `before` is called before each one, with its
// name: the explorer's adversary acts there.
class steps final : public replace::steps {
public:
    steps(fs& f, const std::string& leaf, std::function<void(const char*)> before);

    const replace::volume& here() const override { return v_; }
    bool find(const char* output, int original, sys::file_id& seen, bool& told) override;
    replace::exclusion exclude() override;
    sys::outcome kept() override;
    void let_go() override;
    bool look(replace::name which, sys::file_id& id) override;
    bool status(sys::file_id& id) override;
    replace::step make_unnamed() override;
    sys::outcome make(int attempt, replace::birth& born) override;
    bool mark(bool marked) override;
    bool mark_stays() override;
    void mark_stayed() override;
    void watch_fresh() override;
    sys::outcome untouched() override;
    bool name_fresh(int attempt) override;
    int fd() const override { return 100; }
    bool identify_fresh(sys::file_id& id) override;
    bool carry(sys::file_id& seen) override;
    int carried_still() override;
    bool flush() override;
    replace::step exchange() override;
    replace::step rename() override;
    bool wait(int refused) override;
    replace::step remove() override;
    void placed() override;
    void close_fresh() override;
    replace::exclusion take_for_cut() override;
    bool cut(std::uint64_t size) override;
    bool hold_stops() override;
    void release_stops() override;
    bool stopped() const override { return false; }
    const char* shown() const override { return temp_.c_str(); }
    void end() override;

    // The copy of the token into the new file, one write.
    void write(const std::string& bytes);
    // One step of the run outside the replacement: the adversary acts
    // before it.
    void at(const char* what);

private:
    static bool closed(int n);
    fs& f_;
    std::string leaf_, temp_;
    replace::volume v_;
    std::function<void(const char*)> before_;
};

} // namespace model

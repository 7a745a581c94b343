// The rewrite of a file in place, written once for every platform: a
// small state machine (replace.cpp) over single steps that each platform
// defines (sys_posix.cpp, sys_windows.cpp) and that the tests define again
// on a model of each platform's file system. A step is one system call or
// a fixed few; it decides nothing that the machine could decide. What
// differs by platform and volume is data, `volume`, which the machine reads.
#pragma once

#include "sys.hpp"

#include <cstdint>

namespace replace {

using sys::file_id;
using sys::leftover;
using sys::outcome;

// A name in the original's directory: the original's own (found through
// every symlink once, and never followed again), or the new file's.
enum class name { original, fresh };

// How a step that may be refused ended: done; refused in a way that a
// plainer way answers (the machine then takes it, and the platform
// remembers it for the volume); refused in passing, by another program's
// brief hold, and worth another try after a wait; or failed, with errno set.
enum class step { done, refused, passing, failed };

// How writers are kept out of the original: held (a lease, a share mode);
// none to be had here, and the run looks instead; busy, another program
// has it open for writing; failed, with errno set.
enum class exclusion { held, none, busy, failed };

// How a new file was born: without a name (it goes with its last
// descriptor); with a name and a mark for deletion that the system keeps
// until it is taken off (it goes when it is closed or the run dies); or
// with a name alone, which outlives a killed run.
enum class birth { unnamed, marked, named };

// What the original's volume takes, as the platform knows it once the
// original is found; a step may learn more, and says so here.
struct volume {
    bool exchange = false;     // two names can trade their files in one step
    bool marks = false;        // a named new file is marked for deletion until it takes its place
    bool rename_holds = true;  // a rename over the name leaves the exclusion held; else it is let go first
    bool looks_after = false;  // the name is looked at once the placed file is closed: a mark kept deletes it
    int carries = 0;           // how often a change of status is carried again before the index gives up; 0: always
    bool fresh_alone = false;  // nobody else can open the new file while it is open: it is closed, then removed unlooked
};

// The single steps. Each names the calls it makes in the platform's file.
// One replacement exists at a time; a step acts on its files.
class steps {
public:
    // What the original's volume takes. Read again after any step.
    virtual const volume& here() const = 0;

    // Takes over `original`, the output open for writing, whatever the
    // outcome, and finds the file that `output` leads to through any
    // symlinks: its directory, and its name there. Where finding it opened
    // it, `seen` gets what it is, and `told` is set.
    virtual bool find(const char* output, int original, file_id& seen, bool& told) = 0;

    // Keeps other writers out of the original from here on, where the
    // platform can.
    virtual exclusion exclude() = 0;

    // Whether the exclusion is still whole: done; opened, broken by another
    // program's open, which now waits; failed. Done where none is held.
    virtual outcome kept() = 0;

    // Gives the exclusion up and closes the original.
    virtual void let_go() = 0;

    // What a name in the directory holds now, not followed: false, with
    // errno set (ENOENT where nothing), where it cannot be told.
    virtual bool look(name which, file_id& id) = 0;

    // What the original, held open, is now.
    virtual bool status(file_id& id) = 0;

    // Makes the new file without a name; refused where the file system
    // makes none.
    virtual step make_unnamed() = 0;

    // Makes the new file under its name for `attempt`; failed with EEXIST
    // where a file has that name. Where the platform waits out a brief hold
    // on the name, it looks at the original between tries, and an outcome
    // other than done or failed is what that look found.
    virtual outcome make(int attempt, birth& born) = 0;

    // Marks the named new file for deletion, or takes the mark off.
    virtual bool mark(bool marked) = 0;

    // Whether the file system still keeps the mark it was asked to take
    // off; and that it kept one, as it deleted a placed file. Either way
    // the volume's new files are marked after their birth from then on.
    virtual bool mark_stays() = 0;
    virtual void mark_stayed() = 0;

    // Watches the new file, as it is about to have a name that others can
    // open: untouched() tells then whether anyone has opened it to write.
    virtual void watch_fresh() = 0;

    // Whether nobody has opened the new file to write since it was
    // watched: done, opened, failed. Done where it is not watched.
    virtual outcome untouched() = 0;

    // Gives the unnamed new file its name for `attempt`; EEXIST as make().
    virtual bool name_fresh(int attempt) = 0;

    // The new file, open for writing.
    virtual int fd() const = 0;

    // What the new file is now.
    virtual bool identify_fresh(file_id& id) = 0;

    // Gives the new file what the original carries now (its owner, group,
    // attributes, ACL, mode), and `seen` what the original was as it was
    // carried.
    virtual bool carry(file_id& seen) = 0;

    // Whether what the original carries, as the last look or status saw
    // it, is still what was last carried: 1 yes, 0 no, -1 failed.
    virtual int carried_still() = 0;

    // Flushes the new file to disk.
    virtual bool flush() = 0;

    // Trades the two names' files in one step.
    virtual step exchange() = 0;

    // Renames the new file over the original's name; refused where the
    // volume takes only a rename that needs the exclusion let go.
    virtual step rename() = 0;

    // Waits before try `refused` + 1 of a step refused in passing; false
    // once no try is left.
    virtual bool wait(int refused) = 0;

    // Removes the new file's name.
    virtual step remove() = 0;

    // The new file has the original's name for good: its rename is to
    // reach the disk (a directory flushed at the end of the run, or the
    // file flushed now, a failure told at the end).
    virtual void placed() = 0;

    // Closes the new file.
    virtual void close_fresh() = 0;

    // For the cut: the original open for writing, with the exclusion the
    // cut takes where the volume says so.
    virtual exclusion take_for_cut() = 0;
    // Cuts the original to `size`, flushes it and closes it.
    virtual bool cut(std::uint64_t size) = 0;

    // Stops wait while they are held; stopped() tells of one that came.
    virtual bool hold_stops() = 0;
    virtual void release_stops() = 0;
    virtual bool stopped() const = 0;

    // The path, from the working directory, that a report gives for the
    // new file's name.
    virtual const char* shown() const = 0;

    // Lets go of what the steps still hold: the original's directory.
    virtual void end() = 0;

protected:
    // Never deleted through this class, so that a program without a C++
    // runtime library needs no operator delete for it.
    ~steps() = default;
};

// The platform's steps, which sys::replacement runs.
steps& platform();

// One index's rewrite in place, run over `steps`.
class machine {
public:
    explicit machine(steps& s) : s_(s) {}
    outcome create(const char* output, const file_id& like, int original);
    bool stopped() const;
    bool wanted();
    outcome commit();
    outcome cut(std::uint64_t size);
    bool discard();
    const char* left() const { return left_; }
    leftover holds() const { return holds_; }
    int fd() const { return s_.fd(); }

private:
    outcome check(const file_id& then, const file_id& now) const;
    outcome kept();
    outcome kept_to_the_end();
    outcome carried();
    outcome make();
    outcome carry_all();
    outcome carry_again();
    outcome last_look();
    outcome exchange();
    outcome trade_back(outcome news, int error);
    outcome rename();
    outcome unrenamed(outcome ended);
    outcome after_placed(outcome ended);
    bool remove_checked(const file_id& own);
    void leave(leftover what);
    bool hold();
    void release();

    steps& s_;
    bool active_ = false;
    bool excluded_ = false;      // whether writers are kept out of the original
    bool since_checked_ = false; // whether they have been since `checked_` was taken
    bool wanted_ = false;        // whether the copy has seen the exclusion broken
    bool stops_ = false;         // whether the stops are held
    bool named_ = false;         // whether the new file's name holds what `holds_` says, the run's to remove
    bool marked_ = false;        // whether the new file goes by itself, marked for deletion
    bool placed_ = false;        // whether the new file has the original's name for good
    birth born_ = birth::unnamed;
    leftover holds_ = leftover::token;
    file_id like_{}, checked_{}, made_{};
    char left_[4096 + 64] = "";
};

} // namespace replace

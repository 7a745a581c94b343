// The platform seam: unbuffered files, their identity, and the replacement
// of a file by a new one. Declared once here; sys_posix.cpp and
// sys_windows.cpp define it, each with its own state. The batch loop sees
// only namespace sys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace sys {

// What a file is known by: on POSIX its device and inode, on Windows its
// volume serial number and file ID (128 bits where the file system has
// them, as ReFS does; elsewhere index_high is 0); its size, and how many
// names (hard links) it has; and where the platform gives them, the times
// of its last write and last change of status, in nanoseconds (0 where not).
struct file_id {
    std::uint64_t volume = 0, index = 0;
    bool regular = false;
    std::uint64_t size = 0, links = 0;
    std::uint64_t written = 0, changed = 0;
    std::uint64_t index_high = 0;
};

// Whether two open files, or a file and a name, are one node of any kind,
// whatever names, links or mounts led to each.
inline bool same_node(const file_id& a, const file_id& b)
{
    return a.volume == b.volume && a.index == b.index && a.index_high == b.index_high;
}

// Whether they are one regular file: the only kind that is ever replaced.
inline bool same_file(const file_id& a, const file_id& b)
{
    return a.regular && b.regular && same_node(a, b);
}

// Whether a file is still as `then` saw it: the same node, of the same
// size, last written at the same time. Nobody has written into it since.
inline bool unchanged(const file_id& then, const file_id& now)
{
    return same_node(then, now) && then.size == now.size && then.written == now.written;
}

// How a step that finds a file by its name ended: done; failed, with errno
// set; found that the name no longer leads to the file that was read,
// because another process has replaced it meanwhile; found that another
// process has written into the file since it was read; found it open in
// another process that may write into it, so that it is left as it is;
// found that another process opened it for writing during the run, and is
// let in once the original is given back; done, but another process
// opened the original for writing as its old file was removed, and what it
// writes there is lost; or found, after the new file took the original's
// name, that the file system deleted it there (a share's server that kept
// the deletion mark it said it took off): the old bytes and the token are
// both gone from that name.
enum class outcome { done, failed, replaced, changed, busy, opened, late, lost };

// What a file left beside the original holds: the new file's token (or
// what of it was copied); the original's old bytes; another process's
// file; the new file, which another process has written into; or what
// could not be looked at.
enum class leftover { token, original, theirs, written, unknown };

// Whether the run has its working directory to itself, as runs there take
// turns: taken; held by another process, which take_turn(true) waits for;
// not to be had (a file system without locks), and the run goes on; or
// not to be had where runs should meet (a directory that cannot be opened
// for the turn, a namespace that refuses it), which the run says, with
// errno set, and goes on alone.
enum class turn { taken, busy, none, alone };
turn take_turn(bool wait);

// The process that holds the turn that take_turn() found busy, with its
// command's name in `name`, where the system tells; 0 where it does not;
// -1 where the platform has no way to tell.
long turn_holder(char* name, std::size_t size);

// SIGPIPE and SIGXFSZ are ignored, so that a broken pipe or the file-size
// limit fails a write, to be reported, instead of ending the run. On
// Windows, the console's stops are caught from here on, so that one ends
// the run as Ctrl-C does wherever it comes, and waits where a new file is
// made or named.
void ignore_write_signals_and_catch_console_stops();

// Whether an argument is an option in the platform's own form (on Windows,
// one that begins with '/'); `help` is set if it asks for the usage.
// Nothing is such an option on POSIX.
bool native_option(const char* arg, bool& help);

// How the usage shows the platform's own request for help: "" on POSIX,
// " | /?" on Windows.
const char* native_help();

// The manual that the usage points to: "tokstrip(1)" on POSIX, and on
// Windows "tokstrip.txt", which the zip holds beside the program.
const char* manual();

// The input, for reading, through any symlink; -1 with errno set if it
// cannot be opened. `linked` is set when the name may be a symlink.
int open_input(const char* name, bool& linked);

// Whether an input that failed to open with this error is simply not there.
bool absent(int error, const char* name);

// What an error is called in a report.
const char* describe(int error);

// Prints a report's line on stderr, in the platform's form: on Windows, as
// text on a console, and as UTF-8 bytes to a file or a pipe.
[[gnu::format(printf, 1, 2)]] void report(const char* format, ...);

// The output, for writing, through any symlink: created empty if missing,
// and never truncated here. `linked` is set when the name may be a symlink.
int open_output(const char* name, bool& linked);

long read(int fd, char* buf, std::size_t n);
long write(int fd, const char* buf, std::size_t n);
// 0, or -1 with errno set. A descriptor is released even when its close fails.
int close(int fd);
// Cuts the file to `size` bytes in one step.
[[nodiscard]] bool truncate(int fd, std::uint64_t size);
// Flushes the file's bytes and size to disk.
[[nodiscard]] bool sync(int fd);

[[nodiscard]] bool identify(int fd, file_id& id);
// The file that a name leads to, through any symlinks.
[[nodiscard]] bool identify(const char* name, file_id& id);

// The new file of a replacement is named ".tokstrip-<pid>", a short name of
// the program's own, well inside any limit on names; where a killed run has
// left one, ".tokstrip-<pid>-<n>", for each attempt n up to
// new_file_tries - 1. Both seams name it so.
inline constexpr int new_file_tries = 100;
inline void new_file_name(char* name, std::size_t size, long pid, int attempt)
{
    std::snprintf(name, size, ".tokstrip-%ld%s%.0d", pid, attempt ? "-" : "", attempt);
}

// A new file that takes the place of an existing one whole, or not at all.
// It is made in the directory of the file that a name leads to, checked
// there against the file that was read, and renamed over that file on
// commit(); until then, and whatever fails, the original is untouched.
// One exists at a time: its state is the platform's own.
class replacement {
public:
    replacement() = default;
    replacement(const replacement&) = delete;
    replacement& operator=(const replacement&) = delete;
    ~replacement() { (void)discard(); }

    // Makes the new file for the file that `name` leads to, which must be
    // `like`, the file that was read. Takes over `original`, that file open
    // for writing, whatever the outcome: from here on the replacement holds
    // it, and discard() closes it.
    [[nodiscard]] outcome create(const char* name, const file_id& like, int original);

    // The new file, open for writing.
    int fd() const;

    // Whether a stop (a signal, or Ctrl-C) has come that the new file keeps
    // waiting; the copy then ends, and discard() lets the stop through.
    bool stopped() const;

    // Whether another process waits to write into the original: the copy
    // then ends, so that it waits no longer, and commit() gives the file
    // back.
    bool wanted() const;

    // Gives the new file what the original carries now, flushes it to
    // disk, and puts it in the original's place only if the name still
    // leads to the original and nobody has written into it since it was
    // read (where the platform tells); then removes the original, and
    // nothing that the run has not just checked. The original is closed
    // once the new file has its place (Windows: before, as it must).
    [[nodiscard]] outcome commit();

    // Where the directory took no new file: cuts the original, unchanged
    // since it was read, to its first `size` bytes in one step, flushes it
    // and closes it.
    [[nodiscard]] outcome cut(std::uint64_t size);

    // Drops the new file, unless it has been committed. False if a file is
    // left beside the original; left() and left_holds() then say which, and
    // what it holds. A stop that the new file kept waiting may wait on until
    // the next call, so that what is left can be reported first.
    [[nodiscard]] bool discard();

    // The name of a new file left beside the original, or "".
    const char* left() const;
    // What is left there.
    leftover left_holds() const { return holds_; }

private:
    bool active_ = false; // whether create() has been called since the last discard()
    leftover holds_ = leftover::token;
};

// Flushes each directory in which a replacement took a file's place, once,
// so that every rename of the run is on disk (Windows flushes each rename
// as it is made, through the new file). Called until it returns true: each
// false gives one place whose renames may not have reached the disk, with
// errno set and `name` its path from the working directory (on Windows,
// the output's name). No call at all after a run that renamed nothing.
[[nodiscard]] bool flush_renames(const char*& name);

} // namespace sys

// Every text that tokstrip prints, in one place: main.cpp and both seams
// print from here, and the suite takes the lines it expects from here. Each
// message has its entry in the man page's DIAGNOSTICS, which
// tests/diagnostics.py holds to this table both ways. Adding a message is
// one entry here and one there.
#pragma once

namespace message {

// On standard output: --version, with the version; --help, with the
// platform's own request for help and the name of its manual (the usage
// also follows an unknown option, on standard error).
inline constexpr char version[] = "tokstrip %s\n";
inline constexpr char usage[] = "Usage: tokstrip [--help | -h%s | --version]\n"
                                "In the current directory, write the first whitespace-delimited token\n"
                                "of each of 1.in ... 100.in, bare, to .1.in ... .100.in, creating or\n"
                                "truncating all one hundred outputs. See %s for the rest.\n";
inline constexpr char unknown_option[] = "tokstrip: unknown option '%s'\n";

// An index that failed, by the name of its input or output: with the
// error's words; moved or written into by another process; or a rewrite in
// place that its directory refused, with the error.
inline constexpr char failed[] = "tokstrip: %s: %s\n";
inline constexpr char replaced[] = "tokstrip: %s: replaced by another process during the run\n";
inline constexpr char changed[] = "tokstrip: %s: changed by another process during the run\n";
inline constexpr char refused[] = "tokstrip: %s: its directory refuses new files: %s\n";
// A rewrite in place whose file the file system deleted under its name as
// the new file was closed, having kept the deletion mark it said it took
// off: what is gone, and what is left.
inline constexpr char lost[] = "tokstrip: %s: lost with its token; other names keep its old bytes\n";
// Linux: open for writing in another process as the run came to it, or
// (for the cut) open at all; opened for writing during the run; or opened
// for writing as its old file was removed.
inline constexpr char busy[] = "tokstrip: %s: open in another process, so it is left as it is\n";
inline constexpr char opened[] = "tokstrip: %s: opened by a writer during the run, and left as it is\n";
inline constexpr char late[] = "tokstrip: %s: what another process writes into its old file is lost\n";

// What another process did, in the order of sys::outcome; "" where the
// outcome is no news, and the error's words are printed instead.
inline constexpr const char* news[] = {"", "", replaced, changed, busy, opened, late, lost};

// A file left beside an output, by the output's name and the file's path,
// in the order of sys::leftover: what the file holds.
inline constexpr const char* left[] = {
    "tokstrip: %s: the new file %s beside it could not be removed\n",
    "tokstrip: %s: the original is left beside it as %s\n",
    "tokstrip: %s: another process's file is left beside it as %s\n",
    "tokstrip: %s: the new file, written into by another process, is left beside it as %s\n",
    "tokstrip: %s: a file of unknown origin is left beside it as %s\n",
};

// The run's own lines: a directory whose rewrites could not be flushed, by
// its path, with the error; on Windows, the wait for the turn, which any
// local user can hold, so that the line names none; and a turn that cannot
// be had, with the error.
inline constexpr char not_flushed[] = "tokstrip: %s: flush failed; a power loss may undo its rewrites: %s\n";
inline constexpr char waiting[] = "tokstrip: waiting for another process to end its turn in this directory\n";
// POSIX: the process that holds the directory's lock, by its id and
// command, where the system tells, or not.
inline constexpr char waiting_for_holder[] = "tokstrip: waiting for process %ld (%s) to unlock this directory\n";
inline constexpr char waiting_for_another[] = "tokstrip: waiting for another process to unlock this directory\n";
inline constexpr char alone[] = "tokstrip: no turns in this directory, so this run goes on alone: %s\n";

// The words for errors that the platform's own tables have none for: the
// POSIX errors that the Windows seam adds, and a Windows error, by its
// number, that the system has no text for.
inline constexpr char not_supported[] = "Operation not supported";
inline constexpr char too_large[] = "Value too large for defined data type";
inline constexpr char windows_error[] = "Windows error %lu";

} // namespace message

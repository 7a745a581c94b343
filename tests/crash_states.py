#!/usr/bin/env python3
"""The states that the disk may hold after a power loss during a real run.

Each row of the workload is a small directory. The program runs in it under
strace, which records every call that can change a file, with its bytes. The
calls are replayed from a snapshot of the directory taken before the run,
and the replay with everything on disk must end exactly where the run ended:
the same names, bytes, symlink targets and hard links. Then, after each call
that changes the storage, the states that the disk may hold after a crash
right there are built under two models, and each is checked.

What the replay keeps of the run, in the order the calls were made:
  name records: a name made (a file created by name, a link, a name for an
    unnamed O_TMPFILE through /proc/self/fd/N or AT_EMPTY_PATH), a name
    removed, a rename, and an exchange, which trades two names in one step;
  content records of one file: a write of bytes at an offset, and a cut to a
    length (ftruncate, O_TRUNC). A write is taken in 4 KiB pieces, aligned
    as the file's pages are, so that it may be torn;
  flushes: fsync or fdatasync of a file or of a directory, sync and syncfs.
Close and exit flush nothing. An open of /proc/self/fd/N is the file that N
is open on, found by no name.

"ordered" (ext4 with data=ordered, less its heuristics around rename and
truncate, which flush a file that is renamed over another or cut to zero):
  O1. Name records of all directories reach the disk in the order made, as
      in one journal: a crash keeps a prefix of them.
  O2. Each file's content records reach the disk in the order made, a piece
      of a write with the size it extends the file to: a crash keeps a
      prefix of them, for each file on its own and whatever the prefix of
      the names is. Delayed allocation writes data back when it likes, so a
      rename does not wait for the data of the file it moves.
  O3. fsync or fdatasync of a file puts all its content records made so far
      on disk, and, since it commits the journal, every name record made so
      far. fsync of a directory puts every name record made so far on disk.

"weak" (what POSIX promises, and little more):
  W1. A file's content records that no flush has covered reach the disk in
      any subset, each 4 KiB piece of a write on its own, and the size that
      a write extends the file to on its own too: a size may reach the disk
      without its data, which then reads as zeros. Those that do are applied
      in the order they were made.
  W2. Each directory's name records reach the disk as a prefix of that
      directory's records, directories each on its own (a name that a later
      record renames or removes exists on disk before that record does).
  W3. fsync or fdatasync of a file puts all its content records made so far
      on disk, and none of its names. Only fsync of a directory puts that
      directory's name records on disk. sync and syncfs put everything there.

At each crash point the choices (a prefix of the names, per directory in
the weak model, and a prefix or a subset of each file's content records)
are enumerated whole when there are at most STATES_PER_POINT of them, and
otherwise that many are drawn with a fixed seed, always with the state that
keeps the least and the one that keeps the most. Only what a check can see
is varied: the names that the inputs are read by (and the names their
symlinks lead to), every .tokstrip-*, and the files that ever sit at one of
them. Other name records and files (the separate outputs) are taken as on
disk, which changes nothing that is checked.

In every state:
  - every input that was there before the run holds its old bytes or exactly
    its token, by each name the user reads it by: N.in, and .N.in as well
    when the two were one file, followed through symlinks as a reader
    follows them; and no such name is missing;
  - at most one .tokstrip-* is left.
After the last call, in every state of both models (the run has exited):
  - every name of a file that was rewritten in place reads what it reads in
    the real directory after the run, so the rewrite is on disk;
  - no .tokstrip-* is left.
Separate outputs are written as any tool writes its output, and are not
checked after a crash.

Exit status: 0 when every row that could run passed, 1 on any failure, 77
when no row could run (ctest counts that as skipped). A row that cannot run
here says why.
"""

import argparse
import itertools
import os
import pwd
import random
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

SKIP = 77
PAGE = 4096
STATES_PER_POINT = 200
SEED = 31
WHITESPACE = b"\t\n\v\f\r "
LEFTOVER = ".tokstrip-"


def token(data):
    start = 0
    while start < len(data) and data[start] in WHITESPACE:
        start += 1
    end = start
    while end < len(data) and data[end] not in WHITESPACE:
        end += 1
    return data[start:end]


def pattern(n):
    """n token bytes, never whitespace, that differ from page to page."""
    return bytes(0x21 + (i * 7 + i // PAGE) % 64 for i in range(n))


# The workload. Entries: (name, "file", bytes[, mode]) or (name, "symlink",
# target) or (name, "hardlink", existing name). How: "plain"; "no new file",
# a directory that takes no new file while its files can be written (run as
# nobody in a directory of root's where root runs the suite, and in the
# user's own read-only directory otherwise); "no /proc", in a mount
# namespace with /proc unmounted, which needs root.
def workload(buffer):
    """The rows, for a program whose token buffer holds `buffer` bytes."""
    mixed = [
        ("1.in", "file", b"  fresh\r\n"),                       # separate output, new
        ("2.in", "file", b"kept words"),                        # separate output, there before
        (".2.in", "file", b"an older and longer output"),
        ("3.in", "file", b"\tlinked\nrest"),                    # a hard-linked pair
        (".3.in", "hardlink", "3.in"),
        ("4.in", "file", b"sym rest\n"),                        # .4.in -> 4.in
        (".4.in", "symlink", "4.in"),
        (".5.in", "file", b" reversed  \n"),                    # 5.in -> .5.in
        ("5.in", "symlink", ".5.in"),
        ("6.in", "file", pattern(buffer * 600 // 256) + b"\n tail"),  # a token of three buffers, in place
        (".6.in", "symlink", "6.in"),
    ]
    return [
        ("mixed", "plain", mixed),
        ("no new file", "no new file", [
            ("1.in", "file", b"cut here\n", 0o666),             # the token begins the file: cut to it
            (".1.in", "symlink", "1.in"),
            ("2.in", "file", b"  spaced\n", 0o666),             # it does not: kept
            (".2.in", "symlink", "2.in"),
            ("3.in", "file", b"hard rest", 0o666),              # a hard-linked pair: refused
            (".3.in", "hardlink", "3.in"),
        ]),
        ("no /proc", "no /proc", mixed),
    ]


# ---------------------------------------------------------------- the trace

CALLS = ("execve,open,openat,openat2,creat,close,close_range,dup,dup2,dup3,fcntl,write,pwrite64,writev,pwritev,"
         "pwritev2,ftruncate,truncate,fallocate,fsync,fdatasync,sync_file_range,sync,syncfs,rename,renameat,"
         "renameat2,link,linkat,unlink,unlinkat,symlink,symlinkat,mkdir,mkdirat,mknod,mknodat,rmdir,chdir,fchdir,"
         "copy_file_range,sendfile,splice")
LINE = re.compile(r"^(\d+) +(\w+)\((.*)\) += (-?\d+|\?)")


def split_args(text):
    args, depth, start, quoted = [], 0, 0, False
    for i, c in enumerate(text):
        if quoted:
            quoted = c != '"'
        elif c == '"':
            quoted = True
        elif c in "{[(":
            depth += 1
        elif c in "}])":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
    args.append(text[start:].strip())
    return args


def string(arg):
    if not (arg.startswith('"') and arg.endswith('"')):
        raise ValueError(f"not a whole string (raise strace -s?): {arg[:60]}")
    return bytes.fromhex(arg[1:-1].replace("\\x", ""))


def flags(arg):
    return set(arg.split("|"))


def calls(trace, program):
    """The program's own calls: (name, arguments, result), after its execve."""
    pending, out, pid = {}, [], None
    for raw in trace.splitlines():
        if " <unfinished ...>" in raw:
            pending[raw.partition(" ")[0]] = raw.replace(" <unfinished ...>", "")
            continue
        m = re.match(r"^(\d+) +<\.\.\. \w+ resumed>(.*)$", raw)
        if m:
            raw = pending.pop(m.group(1)) + m.group(2)
        m = LINE.match(raw)
        if not m:
            continue
        who, name, args, result = m.group(1), m.group(2), split_args(m.group(3)), m.group(4)
        if name == "execve" and result == "0" and string(args[0]) == program.encode():
            pid, out = who, []
        elif who == pid:
            out.append((name, args, int(result) if result != "?" else -1))
    if pid is None:
        raise RuntimeError("the trace shows no execve of the program")
    return out


def shown(name, args, result):
    words = []
    for arg in args:
        if arg.startswith('"') and arg.endswith('"'):
            text = string(arg).decode("latin-1")
            words.append(repr(text if len(text) <= 24 else text[:24] + "..."))
        else:
            words.append(arg if len(arg) <= 24 else arg[:24] + "...")
    return f"{name}({', '.join(words)}) = {result}"


# --------------------------------------------------------------- the replay

def snapshot(work):
    """name -> (inode number, "file" | "symlink" | "dir", bytes or target)."""
    entries = {}
    for name in os.listdir(work):
        path = os.path.join(work, name)
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            entries[name] = (st.st_ino, "symlink", os.readlink(path))
        elif stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                entries[name] = (st.st_ino, "file", f.read())
        else:
            entries[name] = (st.st_ino, "dir", None)
    return entries


class Unmodelled(Exception):
    pass


class Replay:
    """The directory as the calls leave it, and the records they make."""

    def __init__(self, work, before):
        self.work = work
        self.names = {name: ino for name, (ino, _, _) in before.items()}
        self.names_before = dict(self.names)
        self.kind = {ino: kind for ino, kind, _ in before.values()}
        self.target = {ino: data for ino, kind, data in before.values() if kind == "symlink"}
        self.base = {ino: data for ino, kind, data in before.values() if kind == "file"}
        self.fds = {}       # fd -> ("file", inode, flags) | ("dir",) | ("outside",)
        self.offset = {}
        self.size = dict((ino, len(data)) for ino, data in self.base.items())
        self.records = []   # ("name", op...) | ("content", inode, unit) | ("fsync", inode) | ("dirsync",) | ("sync",)
        self.made = 0

    # A path from a directory descriptor: ("dir",), ("outside",) or ("in", leaf).
    def where(self, dirfd, path):
        if dirfd == "AT_FDCWD":
            base = self.work
        else:
            entry = self.fds.get(int(dirfd), ("outside",))
            if entry[0] != "dir":
                return ("outside",)
            base = self.work
        full = os.path.normpath(os.path.join(base, path.decode("latin-1")))
        if full == self.work:
            return ("dir",)
        parent, leaf = os.path.split(full)
        return ("in", leaf) if parent == self.work else ("outside",)

    def follow(self, leaf):
        for _ in range(40):
            ino = self.names.get(leaf)
            if ino is None or self.kind[ino] != "symlink":
                return leaf, ino
            place = self.where("AT_FDCWD", self.target[ino].encode("latin-1"))
            if place[0] != "in":
                raise Unmodelled(f"a symlink out of the directory: {leaf}")
            leaf = place[1]
        raise Unmodelled(f"a symlink loop at {leaf}")

    def label(self, ino):
        if isinstance(ino, tuple):
            return f"new #{ino[1]}"
        return "/".join(sorted(name for name, i in self.names_before.items() if i == ino)) or str(ino)

    def new_inode(self):
        self.made += 1
        ino = ("new", self.made)
        self.kind[ino], self.base[ino], self.size[ino] = "file", b"", 0
        return ino

    def name_op(self, *op):
        self.records.append(("name",) + op)
        apply_name(self.names, op)

    def write(self, ino, offset, data):
        end, at, pieces = offset + len(data), offset, []
        while at < end:
            stop = min(end, (at // PAGE + 1) * PAGE)
            pieces.append(("piece", at, data[at - offset:stop - offset]))
            at = stop
        self.records.append(("content", ino, pieces))
        self.size[ino] = max(self.size[ino], end)

    def cut(self, ino, length):
        self.records.append(("content", ino, [("cut", length)]))
        self.size[ino] = length

    def fd_inode(self, fd):
        entry = self.fds.get(fd, ("outside",))
        return entry[1] if entry[0] == "file" else None

    def open(self, dirfd, path, how, fd):
        proc = re.fullmatch(rb"/proc/(?:self|\d+)/fd/(\d+)", path)
        if proc and self.fd_inode(int(proc.group(1))) is not None:
            # An open file opened again: the same inode, found by no name.
            ino = self.fd_inode(int(proc.group(1)))
            if "O_TRUNC" in how and "O_RDONLY" not in how:
                self.cut(ino, 0)
            self.fds[fd], self.offset[fd] = ("file", ino, how), 0
            return
        place = self.where(dirfd, path)
        if place[0] == "outside":
            self.fds[fd] = ("outside",)
            return
        if "O_TMPFILE" in how:
            if place[0] != "dir":
                raise Unmodelled("O_TMPFILE outside the directory")
            self.fds[fd], self.offset[fd] = ("file", self.new_inode(), how), 0
            return
        if place[0] == "dir" or "O_DIRECTORY" in how or "O_PATH" in how:
            # A directory, or a handle that writes nothing.
            self.fds[fd] = ("dir",) if place[0] == "dir" else ("outside",)
            return
        stays = "O_NOFOLLOW" in how or "RESOLVE_NO_SYMLINKS" in how
        leaf, ino = (place[1], self.names.get(place[1])) if stays else self.follow(place[1])
        if ino is None:
            if "O_CREAT" not in how:
                raise Unmodelled(f"{leaf} opened, but the replay has no such file")
            ino = self.new_inode()
            self.name_op("link", leaf, ino)
        elif "O_CREAT" in how and "O_EXCL" in how:
            raise Unmodelled(f"{leaf} made with O_EXCL, but the replay has it already")
        elif self.kind[ino] != "file":
            raise Unmodelled(f"{leaf} opened, but the replay has a {self.kind[ino]}")
        elif "O_TRUNC" in how and "O_RDONLY" not in how:
            self.cut(ino, 0)
        self.fds[fd], self.offset[fd] = ("file", ino, how), 0

    def call(self, name, args, result):
        if result < 0 and name not in ("close",):
            return
        fd_arg = lambda i: int(args[i]) if re.fullmatch(r"-?\d+", args[i]) else None
        if name == "openat":
            self.open(args[0], string(args[1]), flags(args[2]), result)
        elif name == "openat2":
            how = re.search(r"flags=([\w|]+)", args[2])
            resolve = re.search(r"resolve=([\w|]+)", args[2])
            self.open(args[0], string(args[1]), flags(how.group(1) if how else "O_RDONLY") |
                      (flags(resolve.group(1)) if resolve else set()), result)
        elif name == "open":
            self.open("AT_FDCWD", string(args[0]), flags(args[1]), result)
        elif name == "creat":
            self.open("AT_FDCWD", string(args[0]), {"O_WRONLY", "O_CREAT", "O_TRUNC"}, result)
        elif name == "close":
            self.fds.pop(fd_arg(0), None)
        elif name == "close_range":
            if "CLOSE_RANGE_CLOEXEC" not in args[2]:
                last = int(args[1]) if args[1].isdigit() else 1 << 31
                for fd in [fd for fd in self.fds if int(args[0]) <= fd <= last]:
                    del self.fds[fd]
        elif name in ("dup", "dup2", "dup3") or (name == "fcntl" and args[1].startswith("F_DUPFD")):
            if fd_arg(0) in self.fds:
                self.fds[result] = self.fds[fd_arg(0)]
                self.offset[result] = self.offset.get(fd_arg(0), 0)
        elif name in ("write", "pwrite64"):
            ino = self.fd_inode(fd_arg(0))
            if ino is not None:
                data = string(args[1])[:result]
                fd = fd_arg(0)
                if name == "pwrite64":
                    self.write(ino, int(args[3]), data)
                else:
                    at = self.size[ino] if "O_APPEND" in self.fds[fd][2] else self.offset[fd]
                    self.write(ino, at, data)
                    self.offset[fd] = at + len(data)
        elif name == "ftruncate":
            ino = self.fd_inode(fd_arg(0))
            if ino is not None:
                self.cut(ino, int(args[1]))
        elif name in ("fsync", "fdatasync"):
            entry = self.fds.get(fd_arg(0), ("outside",))
            if entry[0] == "file":
                self.records.append(("fsync", entry[1]))
            elif entry[0] == "dir":
                self.records.append(("dirsync",))
        elif name in ("sync", "syncfs"):
            self.records.append(("sync",))
        elif name in ("linkat", "link"):
            od, op, nd, np = (args[0], string(args[1]), args[2], string(args[3])) if name == "linkat" else (
                "AT_FDCWD", string(args[0]), "AT_FDCWD", string(args[1]))
            how = flags(args[4]) if name == "linkat" else set()
            proc = re.fullmatch(rb"/proc/(?:self|\d+)/fd/(\d+)", op)
            if proc:
                ino = self.fd_inode(int(proc.group(1)))
            elif op == b"" and "AT_EMPTY_PATH" in how:
                ino = self.fd_inode(int(od))
            else:
                place = self.where(od, op)
                ino = None if place[0] != "in" else (
                    self.follow(place[1])[1] if "AT_SYMLINK_FOLLOW" in how else self.names.get(place[1]))
            place = self.where(nd, np)
            if place[0] == "in":
                if ino is None:
                    raise Unmodelled(f"a link into the directory from a file the replay does not know: {op!r}")
                self.name_op("link", place[1], ino)
        elif name in ("renameat", "renameat2", "rename"):
            od, op, nd, np = (args[0], string(args[1]), args[2], string(args[3])) if name != "rename" else (
                "AT_FDCWD", string(args[0]), "AT_FDCWD", string(args[1]))
            src, dst = self.where(od, op), self.where(nd, np)
            if src[0] == "in" and dst[0] == "in":
                exchange = name == "renameat2" and "RENAME_EXCHANGE" in flags(args[4])
                self.name_op("exchange" if exchange else "rename", src[1], dst[1])
            elif "in" in (src[0], dst[0]):
                raise Unmodelled("a rename into or out of the directory")
        elif name in ("unlinkat", "unlink"):
            place = self.where(args[0], string(args[1])) if name == "unlinkat" else self.where(
                "AT_FDCWD", string(args[0]))
            if place[0] == "in":
                if name == "unlinkat" and "AT_REMOVEDIR" in args[2]:
                    raise Unmodelled("a directory removed")
                self.name_op("unlink", place[1])
        elif name == "execve":
            raise Unmodelled("the program started another")
        elif name in ("writev", "pwritev", "pwritev2", "fallocate", "copy_file_range", "sendfile", "splice"):
            if self.fd_inode(fd_arg(0)) is not None or (name in ("copy_file_range", "splice") and
                                                        self.fd_inode(fd_arg(2)) is not None):
                raise Unmodelled(f"{name} on a file of the directory")
        elif name in ("truncate", "symlink", "symlinkat", "mkdir", "mkdirat", "mknod", "mknodat", "rmdir",
                      "chdir", "fchdir", "sync_file_range"):
            raise Unmodelled(f"{name}, which the replay does not model")


def apply_name(names, op):
    kind = op[0]
    if kind == "link":
        names[op[1]] = op[2]
    elif kind == "unlink":
        names.pop(op[1], None)
    elif kind == "rename":
        if op[1] in names and op[1] != op[2]:
            names[op[2]] = names.pop(op[1])
    elif kind == "exchange":
        names[op[1]], names[op[2]] = names[op[2]], names[op[1]]


# ------------------------------------------------------ the states of a crash

def units(unit, model):
    """What one content record may leave on disk, in the model's own pieces."""
    if unit[0] == "cut" or model == "ordered":
        return [unit]
    # A piece's bytes and the size it extends the file to land on their own.
    return [("data", unit[1], unit[2]), ("size", unit[1] + len(unit[2]))]


def content(base, applied):
    buf, size = bytearray(base), len(base)
    for u in applied:
        if u[0] in ("piece", "data"):
            at, data = u[1], u[2]
            if len(buf) < at:
                buf.extend(bytes(at - len(buf)))
            buf[at:at + len(data)] = data
            if u[0] == "piece":
                size = max(size, at + len(data))
        elif u[0] == "size":
            size = max(size, u[1])
        else:
            size = u[1]
            del buf[size:]
    if len(buf) < size:
        buf.extend(bytes(size - len(buf)))
    return bytes(buf[:size])


class Crashes:
    """The choices that a crash after the first `point` records leaves.

    Only what the checks can see is varied: the names in `watched` (and
    every .tokstrip-*) and the files that ever sit at one. Any other name
    record or file is taken as on disk, which changes nothing checked.
    """

    def __init__(self, replay, model, point, watched=None, files=None):
        self.replay, self.model = replay, model
        names, barrier, others = [], 0, []
        per_file, file_barrier = {}, {}
        for record in replay.records[:point]:
            if record[0] == "name":
                op = record[1:]
                if watched is None or any(watches(watched, n) for n in op[1:3] if isinstance(n, str)):
                    names.append(op)
                else:
                    others.append(op)
            elif record[0] == "content":
                for unit in record[2]:
                    per_file.setdefault(record[1], []).extend(units(unit, model))
            elif record[0] == "fsync":
                file_barrier[record[1]] = len(per_file.get(record[1], []))
                if model == "ordered":
                    barrier = len(names)
            elif record[0] == "dirsync":
                barrier = len(names)
            else:
                barrier = len(names)
                file_barrier = {ino: len(u) for ino, u in per_file.items()}
        self.names, self.barrier, self.others = names, barrier, others
        self.per_file = per_file
        self.file_barrier = {ino: file_barrier.get(ino, 0) for ino in per_file}
        # One dimension for the names (one directory), one for each file.
        self.dims = [("names", len(names) - barrier + 1)]
        for ino, u in per_file.items():
            free = len(u) - self.file_barrier[ino]
            if free and (files is None or ino in files):
                self.dims.append((ino, free + 1 if model == "ordered" else 1 << free))

    def count(self):
        n = 1
        for _, size in self.dims:
            n *= size
        return n

    def choices(self, rng):
        sizes = [size for _, size in self.dims]
        if self.count() <= STATES_PER_POINT:
            return list(itertools.product(*(range(s) for s in sizes)))
        drawn = {tuple(0 for _ in sizes), tuple(s - 1 for s in sizes)}
        while len(drawn) < STATES_PER_POINT:
            drawn.add(tuple(rng.randrange(s) for s in sizes))
        return sorted(drawn)

    def describe(self, choice):
        """A choice in words: how much of what was not flushed is on disk."""
        words = [f"{choice[0]} of {len(self.names) - self.barrier} unflushed name records kept"]
        for (ino, size), c in zip(self.dims[1:], choice[1:]):
            free = len(self.per_file[ino]) - self.file_barrier[ino]
            kept = c if self.model == "ordered" else bin(c).count("1")
            words.append(f"{kept} of {free} unflushed pieces of file {self.replay.label(ino)}")
        return ", ".join(words)

    def state(self, choice):
        """(names, reader of a file's bytes) of one state."""
        names = dict(self.replay.names_before)
        for op in self.others + self.names[:self.barrier + choice[0]]:
            apply_name(names, op)
        picked = {ino: c for (ino, _), c in zip(self.dims[1:], choice[1:])}
        cache = {}

        def read(ino):
            if ino not in cache:
                u, b = self.per_file.get(ino, []), self.file_barrier.get(ino, 0)
                c = picked.get(ino)
                if c is None:
                    applied = u
                elif self.model == "ordered":
                    applied = u[:b + c]
                else:
                    applied = u[:b] + [x for i, x in enumerate(u[b:]) if c >> i & 1]
                cache[ino] = content(self.replay.base[ino], applied)
            return cache[ino]
        return names, read


def watches(watched, name):
    return name in watched or name.startswith(LEFTOVER)


def watched_files(replay, watched):
    """Every file that sits at a watched name at some point of the run."""
    names, files = dict(replay.names_before), set()
    for record in [None] + replay.records:
        if record is not None and record[0] == "name":
            apply_name(names, record[1:])
        files.update(ino for name, ino in names.items() if watches(watched, name))
    return files


def chain(replay, names, leaf):
    """The names met from `leaf` to the file it leads to in a state, and
    that file (None if there is none)."""
    met = []
    for _ in range(40):
        met.append(leaf)
        ino = names.get(leaf)
        if ino is None or replay.kind[ino] != "symlink":
            return met, ino
        place = replay.where("AT_FDCWD", replay.target[ino].encode("latin-1"))
        if place[0] != "in":
            return met, None
        leaf = place[1]
    return met, None


def resolve(replay, names, leaf):
    return chain(replay, names, leaf)[1]


def reading(entries, name):
    """What a name of a snapshot reads, through its symlinks."""
    for _ in range(40):
        entry = entries.get(name)
        if entry is None or entry[1] != "symlink":
            return entry[2] if entry else None
        name = os.path.basename(entry[2])
    return None


# ------------------------------------------------------------------ a row

def build(work, entries):
    os.mkdir(work)
    for entry in entries:
        name, kind, what = entry[0], entry[1], entry[2]
        path = os.path.join(work, name)
        if kind == "file":
            with open(path, "wb") as f:
                f.write(what)
            os.chmod(path, entry[3] if len(entry) > 3 else 0o644)
        elif kind == "symlink":
            os.symlink(what, path)
        else:
            os.link(os.path.join(work, what), path)


def wrapper_for(how):
    """The command words before the program, or a reason this row cannot run."""
    root = os.geteuid() == 0
    if how == "no /proc":
        if not root:
            return None, "needs root, for a mount namespace without /proc"
        if os.environ.get("ASAN_OPTIONS"):
            return None, "a sanitizer's runtime needs /proc"
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            return None, "unshare -m is refused here"
        return ["unshare", "-m", "sh", "-c", 'umount -l /proc && exec "$0" "$@"'], None
    if how == "no new file" and root:
        # Root writes any directory: nobody is the one kept out of it.
        try:
            group = pwd.getpwnam("nobody").pw_gid
        except KeyError:
            return None, "root writes any directory, and there is no user nobody to run as"
        if not shutil.which("setpriv"):
            return None, "root writes any directory, and there is no setpriv to run as nobody"
        return ["setpriv", "--reuid=nobody", f"--regid={group}", "--clear-groups"], None
    return [], None


def run_row(program, label, how, entries, scratch, failures):
    wrapper, why = wrapper_for(how)
    if why:
        print(f"[ skipped ] {label}: {why}")
        return None
    work = os.path.join(scratch, label.replace(" ", "-").replace("/", ""))
    build(work, entries)
    if how == "no new file":
        os.chmod(work, 0o555)
    before = snapshot(work)
    trace_path = work + ".trace"
    env = dict(os.environ)
    if env.get("ASAN_OPTIONS"):
        env["ASAN_OPTIONS"] += ":detect_leaks=0"   # LeakSanitizer does not run under ptrace
    started = time.monotonic()
    command = ["strace", "-f", "-qq", "-xx", "-s", str(1 << 20), "-e", "trace=" + CALLS, "-e", "signal=none",
               "-o", trace_path] + wrapper + [program]
    done = subprocess.run(command, cwd=work, env=env, capture_output=True)
    after = snapshot(work)
    with open(trace_path) as f:
        trace = f.read()
    traced = time.monotonic() - started
    os.chmod(work, 0o755)

    def fail(check, detail):
        failures.setdefault((label, check), []).append(detail)

    if done.returncode not in (0, 1):
        fail("run", f"exit status {done.returncode}: {done.stderr.decode(errors='replace')[-300:]}")

    try:
        program_calls = calls(trace, program)
        replay = Replay(work, before)
        made_by = []
        for name, args, result in program_calls:
            replay.call(name, args, result)
            made_by += [shown(name, args, result)] * (len(replay.records) - len(made_by))
    except (Unmodelled, ValueError, RuntimeError) as e:
        fail("replay", str(e))
        return None

    # The replay with everything on disk is the real directory after the run.
    every = Crashes(replay, "ordered", len(replay.records))
    names, read = every.state(tuple(size - 1 for _, size in every.dims))
    if set(names) != set(after):
        fail("replay", f"names differ: replay {sorted(set(names) - set(after))} real {sorted(set(after) - set(names))}")
    else:
        groups_real, groups_replay = {}, {}
        for name, (ino, kind, data) in after.items():
            groups_real.setdefault(ino, set()).add(name)
            groups_replay.setdefault(names[name], set()).add(name)
            r = names[name]
            got = replay.target.get(r) if replay.kind[r] == "symlink" else read(r)
            if replay.kind[r] != kind or got != data:
                fail("replay", f"{name}: the replay holds {replay.kind[r]} {str(got)[:40]}, the real run {kind} "
                               f"{str(data)[:40]}")
        if sorted(map(sorted, groups_real.values())) != sorted(map(sorted, groups_replay.values())):
            fail("replay", "the hard links differ")

    # What each input held, and which names it is read by.
    inputs = {}
    for i in range(1, 101):
        src, out = f"{i}.in", f".{i}.in"
        ino = resolve(replay, replay.names_before, src)
        if ino is None or replay.kind[ino] != "file":
            continue
        old = replay.base[ino]
        pair = resolve(replay, replay.names_before, out) == ino
        inputs[i] = (old, token(old), [src, out] if pair else [src], pair)
    in_place = [name for old, tok, readers, pair in inputs.values() if pair for name in readers]
    watched = {met for _, _, readers, _ in inputs.values() for name in readers
               for met in chain(replay, replay.names_before, name)[0]}
    files = watched_files(replay, watched)

    def check(model, crashes, point, choice, names, read, last):
        after_call = made_by[point - 1] if point else "before the first call"
        where = f"{model}, crash after {after_call} ({point} of {len(replay.records)}): {crashes.describe(choice)}"
        for i, (old, tok, readers, _) in inputs.items():
            for name in readers:
                ino = resolve(replay, names, name)
                if ino is None or replay.kind[ino] != "file":
                    fail(f"{name} missing", where)
                    continue
                got = read(ino)
                if got != old and got != tok:
                    fail(f"{name} damaged", f"{where}: {len(got)} bytes {got[:24]!r}")
        left = [name for name in names if name.startswith(LEFTOVER)]
        if len(left) > 1:
            fail("more than one new file left", f"{where}: {left}")
        if last:
            for name in in_place:
                ino = resolve(replay, names, name)
                want = reading(after, name)
                got = read(ino) if ino is not None and replay.kind[ino] == "file" else None
                if got != want:
                    fail(f"{name} not durable", f"{where}: {got[:24] if got is not None else None!r}")
            if left:
                fail("new file left after the run", f"{where}: {left}")

    counted = {}
    rng = random.Random(f"{SEED} {label}")
    for model in ("ordered", "weak"):
        states = sampled = 0
        for point in range(len(replay.records) + 1):
            crashes = Crashes(replay, model, point, watched, files)
            picks = crashes.choices(rng)
            sampled += crashes.count() > len(picks)
            for choice in picks:
                names, read = crashes.state(choice)
                check(model, crashes, point, choice, names, read, point == len(replay.records))
            states += len(picks)
        counted[model] = (states, sampled)
    took = time.monotonic() - started
    print(f"{label}: exit {done.returncode}, {len(program_calls)} calls traced, {len(replay.records)} records; "
          f"ordered {counted['ordered'][0]} states, weak {counted['weak'][0]} states "
          f"({counted['ordered'][1]} and {counted['weak'][1]} of {len(replay.records) + 1} crash points sampled); "
          f"{traced:.1f} s traced, {took:.1f} s in all")
    return counted


def default_buffer_kib():
    """The buffer's size where the build gives none: the header's default."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "buffer.hpp")
    with open(header) as f:
        return int(re.search(r"^#define TOKSTRIP_BUFFER_KIB (\d+)$", f.read(), re.M).group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--launcher", default="")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory and the traces")
    parser.add_argument("--buffer-kib", type=int, default=default_buffer_kib(),
                        help="the program's token buffer in KiB (the build's TOKSTRIP_BUFFER_KIB; "
                             "default: src/buffer.hpp's)")
    a = parser.parse_args()
    if a.launcher:
        print("[ skipped ] the program runs under an emulator, whose own calls strace would record")
        return SKIP
    if not shutil.which("strace"):
        print("[ skipped ] no strace")
        return SKIP
    tried = subprocess.run(["strace", "-o", os.devnull, "true"], capture_output=True, text=True)
    if tried.returncode != 0:
        print(f"[ skipped ] strace cannot trace here: {tried.stderr.strip()[:200]}")
        return SKIP
    program = os.path.abspath(a.program)
    scratch = tempfile.mkdtemp(prefix="crash-states-")
    os.chmod(scratch, 0o755)
    failures, ran = {}, 0
    try:
        for label, how, entries in workload(a.buffer_kib * 1024):
            ran += run_row(program, label, how, entries, scratch, failures) is not None
    finally:
        if a.keep:
            print(f"kept {scratch}")
        else:
            for root, dirs, _ in os.walk(scratch):
                for d in dirs:
                    os.chmod(os.path.join(root, d), 0o755)
            shutil.rmtree(scratch)
    for (label, check), details in sorted(failures.items()):
        print(f"FAILED {label}: {check}: {len(details)} states, first: {details[0]}")
    if failures:
        return 1
    return 0 if ran else SKIP


if __name__ == "__main__":
    sys.exit(main())

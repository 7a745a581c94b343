#!/usr/bin/env python3
"""The table of messages and the man page's DIAGNOSTICS agree, both ways.

Every text that the program prints is in src/messages.hpp: each string
literal there (adjacent literals joined, as the compiler joins them) is a
message. A string literal anywhere else in src/ that holds words of prose,
or begins with "tokstrip: ", is a message outside the table, and fails.

Each message with words is turned into a pattern, its printf conversions
(%s, %d, ...) standing for any text, and must match within one entry of
DIAGNOSTICS: the tag of a .TP paragraph, or a display (.nf to .fi), read as
a reader sees it: fonts dropped, escapes resolved, spaces folded. A message
named only in passing in an entry's text does not count. The other way,
every entry must be a message of the table, whole or its first line, so
that DIAGNOSTICS lists nothing that the program does not print; the
system's own words (strerror's, FormatMessageW's) are named in the text
around the entries, never as an entry.

    diagnostics.py [--sources DIR] [--man PAGE] [--list] [--self-test]

--list prints the messages found, and the entry that each matched;
--self-test checks that the check fails a page without an entry, a page
with an entry of no message, and a message outside the table.
Exit status: 0 when the two agree, 1 otherwise.
"""

import argparse
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Two words of letters, or a report's own beginning.
PROSE = re.compile(r"[A-Za-z]{2,} [A-Za-z]{2,}|^tokstrip: ")
# Literals with words in them, outside the table, that the program never
# prints, by their text.
NOT_PRINTED = set()
TABLE = "messages.hpp"
CONVERSION = re.compile(r"%[-+ #0]*(?:\d+|\*)?(?:\.(?:\d+|\*))?(?:hh|h|ll|l|z|j|t|L)?[diouxXeEfgGcsp%]")
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "v": "\v", "f": "\f", "a": "\a", "b": "\b", "0": "\0",
           "\\": "\\", '"': '"', "'": "'", "?": "?"}


def literals(code):
    """Each run of adjacent string literals in C or C++ source, joined and
    with its escapes resolved, outside comments and character literals."""
    found, i, n = [], 0, len(code)
    run, in_run = [], False
    while i < n:
        c = code[i]
        if code.startswith("//", i):
            i = code.find("\n", i)
            i = n if i < 0 else i
            continue
        if code.startswith("/*", i):
            i = code.find("*/", i + 2)
            i = n if i < 0 else i + 2
            continue
        if c == "'" and not (i and code[i - 1].isdigit()):  # not a digit separator, 1'000
            j = i + 1
            while j < n and code[j] != "'":
                j += 2 if code[j] == "\\" else 1
            i = j + 1
            continue
        if c == '"':
            prefix = re.search(r"(?:u8|[LuU])?R?$", code[max(0, i - 3):i]).group(0)
            if prefix.endswith("R"):
                end = code.index("(", i)
                close = ")" + code[i + 1:end] + '"'
                j = code.index(close, end)
                text = code[end + 1:j]
                i = j + len(close)
            else:
                j, text = i + 1, []
                while code[j] != '"':
                    if code[j] == "\\":
                        e = code[j + 1]
                        if e == "x":
                            m = re.match(r"[0-9A-Fa-f]+", code[j + 2:])
                            text.append(chr(int(m.group(0), 16)))
                            j += 2 + len(m.group(0))
                            continue
                        if e.isdigit():
                            m = re.match(r"[0-7]{1,3}", code[j + 1:])
                            text.append(chr(int(m.group(0), 8)))
                            j += 1 + len(m.group(0))
                            continue
                        text.append(ESCAPES.get(e, e))
                        j += 2
                        continue
                    text.append(code[j])
                    j += 1
                text = "".join(text)
                i = j + 1
            run.append(text)
            in_run = True
            continue
        if in_run and not c.isspace():
            found.append("".join(run))
            run, in_run = [], False
        i += 1
    if in_run:
        found.append("".join(run))
    return found


def prose(text):
    return PROSE.search(CONVERSION.sub("", text)) is not None


def messages(sources):
    """The table's messages, and the prose literals outside it, each with
    the file it is in."""
    table = {text: TABLE for text in literals((sources / TABLE).read_text())}
    outside = {}
    for path in sorted(sources.glob("*.[ch]pp")):
        if path.name == TABLE:
            continue
        for text in literals(path.read_text()):
            if prose(text) and text not in NOT_PRINTED:
                outside.setdefault(text, path.name)
    return table, outside


# ------------------------------------------------------------ the man page

SPECIAL = {"lq": '"', "rq": '"', "oq": "'", "cq": "'", "aq": "'", "dq": '"', "bu": "*", "em": "--", "en": "-",
           "hy": "-", "ti": "~", "ha": "^", "rs": "\\", "mi": "-", "pl": "+", "<=": "<=", ">=": ">=", "->": "->",
           "co": "(c)"}


def unescape(text):
    """roff text as it reads: fonts and zero-width marks dropped, specials named."""
    text = re.sub(r"\\f(?:\[[^]]*\]|\(..|.)", "", text)
    text = re.sub(r"\\\((..)", lambda m: SPECIAL.get(m.group(1), ""), text)
    text = re.sub(r"\\\[([^]]*)\]", lambda m: SPECIAL.get(m.group(1), ""), text)
    text = re.sub(r"\\[&%|^:]", "", text)
    text = text.replace("\\-", "-").replace("\\e", "\\").replace("\\ ", " ").replace("\\~", " ")
    return text


FONT_ONE = {"B", "I", "R", "SM", "SB"}
FONT_ALTERNATE = {"BR", "RB", "BI", "IB", "IR", "RI"}


def arguments(text):
    """A roff request's arguments: words, or "quoted" runs with spaces."""
    out, i = [], 0
    while i < len(text):
        if text[i] == " ":
            i += 1
        elif text[i] == '"':
            j, word = i + 1, []
            while j < len(text) and not (text[j] == '"' and text[j + 1:j + 2] != '"'):
                j += 2 if text[j] == '"' else 1
                word.append('"' if text[j - 1] == '"' else text[j - 1])
            out.append("".join(word))
            i = j + 1
        else:
            j = text.find(" ", i)
            j = len(text) if j < 0 else j
            out.append(text[i:j])
            i = j
    return out


def entries(page, section):
    """What a reader finds as an entry in one section of a man page, each as
    a line of text: the tag of each .TP paragraph, and each display
    (.nf to .fi)."""
    out, inside, tag, display = [], False, False, None
    for line in page.splitlines():
        if line.startswith(('.\\"', "'\\\"")):
            continue
        if line.startswith("."):
            request, _, rest = line[1:].partition(" ")
            if request == "SH":
                if inside:
                    break
                inside = unescape(rest).strip('"').strip() == section
                continue
            if not inside:
                continue
            if request == "TP":
                tag = True
            elif request == "nf":
                display = []
            elif request == "fi" and display is not None:
                out.append(" ".join(display))
                display = None
            elif request in FONT_ONE | FONT_ALTERNATE:
                words = [unescape(w) for w in arguments(rest)]
                text = (" " if request in FONT_ONE else "").join(words)
                if tag:
                    out.append(text)
                    tag = False
                elif display is not None:
                    display.append(text)
            continue
        if not inside:
            continue
        if tag:
            out.append(unescape(line))
            tag = False
        elif display is not None:
            display.append(unescape(line))
    return [re.sub(r"\s+", " ", e).strip() for e in out]


def pattern(message, word=False):
    """A message as a pattern: its conversions stand for any text (with
    `word`, for one word, as DIAGNOSTICS names each: error, path), its
    spaces and line ends for any run of spaces."""
    pieces = CONVERSION.split(message)
    conversions = CONVERSION.findall(message)
    out = []
    for k, piece in enumerate(pieces):
        out.append(r"\s+".join(re.escape(w) for w in re.split(r"\s+", piece)))
        if k < len(conversions):
            out.append("%" if conversions[k] == "%%" else r"\S*" if word else ".*?")
    return re.compile("".join(out).strip())


def disagreements(table, outside, listed, show=False):
    """Each way in which the table, the sources and DIAGNOSTICS disagree, as
    lines to print."""
    out = []
    for text, where in outside.items():
        out.append(f"OUTSIDE the table: {text.strip()!r} ({where})")
    patterns = {text: pattern(text.strip()) for text in table}
    for text, p in patterns.items():
        if not prose(text):
            continue
        hit = next((entry for entry in listed if p.search(entry)), None)
        if hit is None:
            out.append(f"MISSING from DIAGNOSTICS: {text.strip()!r}")
        elif show:
            print(f"{text.strip()!r}\n    in: {hit}")
    # An entry is a message with a word in place of each conversion, so that
    # an entry of words no longer printed is not taken for "tokstrip: %s: %s".
    whole = [pattern(text.strip(), word=True) for text in table]
    firsts = [pattern(text.strip().splitlines()[0], word=True) for text in table if text.strip()]
    for entry in listed:
        if not any(p.fullmatch(entry) for p in whole + firsts):
            out.append(f"NOT PRINTED, but in DIAGNOSTICS: {entry!r}")
    return out


def self_test(table, outside, page):
    """Whether the check fails each kind of disagreement."""
    listed = entries(page, "DIAGNOSTICS")
    some = next(text for text in table if prose(text) and "\n" not in text.strip())
    dropped = [e for e in listed if not pattern(some.strip()).search(e)]
    cases = {
        "an entry dropped": (table, outside, dropped),
        "an entry of no message": (table, outside, listed + ["tokstrip: nothing of the kind"]),
        "an entry of words no longer printed": (table, outside, listed + ["tokstrip: .N.in: an old line of words"]),
        "a message outside the table": (table, {**outside, "tokstrip: %s: said elsewhere": "main.cpp"}, listed),
    }
    ok = not disagreements(table, outside, listed)
    if not ok:
        print("self-test: the page and the table do not agree to begin with")
    for name, args in cases.items():
        if not disagreements(*args):
            print(f"self-test: {name} is not caught")
            ok = False
    print(f"self-test: {'every disagreement is caught' if ok else 'FAILED'}")
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sources", default=ROOT / "src", type=pathlib.Path)
    ap.add_argument("--man", default=ROOT / "docs" / "tokstrip.1", type=pathlib.Path)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--self-test", action="store_true")
    a = ap.parse_args()
    table, outside = messages(a.sources)
    page = a.man.read_text()
    listed = entries(page, "DIAGNOSTICS")
    if not listed:
        print(f"{a.man} has no DIAGNOSTICS section")
        return 1
    if not any(prose(text) for text in table):
        print(f"no messages found in {a.sources / TABLE}")
        return 1
    if a.self_test:
        return self_test(table, outside, page)
    found = disagreements(table, outside, listed, a.list)
    for line in found:
        print(line)
    print(f"{len(table)} messages in {TABLE}, {len(listed)} entries in {a.man.name}'s DIAGNOSTICS: "
          f"{'they agree' if not found else f'{len(found)} disagreements'}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

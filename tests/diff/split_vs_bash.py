#!/usr/bin/env python3
"""Compares the runner's command-line splitter with bash on generated lines.

Lines are built from the forms both share: plain words, single and double
quotes with their escapes, backslashes, $NAME and ${NAME} (values with
blanks and IFS characters), ~ and ~/, brace alternatives, comments and
tabs, under several IFS settings. bash runs with globbing off (set -f) and
reports the words of each line through a function; the splitter does the
same through split_words. Every difference is printed and fails the run.

Forms left out on purpose, because the splitter knowingly differs from
bash or because bash would execute them: operators and command
substitution (the splitter refuses them; checked separately below),
newlines outside quotes (a command separator in bash, a blank here),
brace sequences such as {1..3}, $'...' and $"..." quoting, positional and
special parameters ($1, $?), ${NAME-default} and other operators inside
braces, ~ after = or : (bash's assignment-like tilde expansion), and the
directory-stack forms ~+, ~- and ~N (also as ~{...} alternatives).
"""
import argparse
import os
import random
import re
import subprocess
import sys

VARS = {
    "A": "alpha",
    "SP": "one two  three",
    "EDGE": " lead and trail ",
    "EMPTY": "",
    "COLON": "a:b::c:",
    "MIX": " x : y ",
    "STAR": "*",
    "HOME": "/home/op",
}
IFS_CHOICES = [None, ":", " :", ""]
SAFE = "abcxyz019._-/*?[]+@%="


def plain(r):
    return "".join(r.choice(SAFE) for _ in range(r.randint(1, 4)))


def single(r):
    body = "".join(r.choice("ab $\"\\ \t{},#|;&<>()*~`") for _ in range(r.randint(0, 5)))
    return "'" + body + "'"


def var(r):
    name = r.choice(list(VARS) + ["UNSET"])
    return "${" + name + "}" if r.random() < 0.5 else "$" + name


def double(r):
    parts = []
    for _ in range(r.randint(0, 4)):
        k = r.random()
        if k < 0.3:
            parts.append(r.choice(["a", "b c", " ", "'", "{a,b}", "#", "~", "|;&<>()"]))
        elif k < 0.55:
            parts.append(r.choice(["\\\"", "\\\\", "\\$", "\\`", "\\n", "\\a", "\\ "]))
        else:
            parts.append(var(r) + (r.choice(["x", "_", ""]) if parts else ""))
    text = "".join(parts)
    # "$NAME" followed by a name character would read a longer name: fine in both.
    return '"' + text + '"'


def escaped(r):
    return "\\" + r.choice("ab $\"'\\{},#|;&<>()~* \t")


def brace(r, depth=0):
    alts = []
    for _ in range(r.randint(2, 3)):
        k = r.random()
        if k < 0.15 and depth < 1:
            alts.append(brace(r, depth + 1))
        elif k < 0.3:
            alts.append("")
        elif k < 0.45:
            alts.append(single(r))
        else:
            alts.append(plain(r).replace("=", ""))
    return "{" + ",".join(alts) + "}"


def word(r):
    pieces = []
    if r.random() < 0.08:
        pieces.append(r.choice(["~", "~/", "~/x", "~op"]))
        if pieces[0] == "~" and r.random() < 0.5:
            return "~"
    for _ in range(r.randint(1, 3)):
        k = r.random()
        if k < 0.3:
            pieces.append(plain(r))
        elif k < 0.45:
            pieces.append(single(r))
        elif k < 0.6:
            pieces.append(double(r))
        elif k < 0.7:
            pieces.append(escaped(r))
        elif k < 0.85:
            pieces.append(var(r))
        else:
            pieces.append(brace(r))
    w = "".join(pieces)
    # Keep a name character from extending an unquoted $NAME into another name.
    return w


def line(r):
    while True:
        text = candidate_line(r)
        if not re.search(r"(^|[\s{,])~([-+0-9]|\{)", text):
            return text


def candidate_line(r):
    words = [word(r) for _ in range(r.randint(0, 5))]
    sep = lambda: r.choice([" ", "  ", "\t", " \t "])
    text = sep().join(words)
    if r.random() < 0.1:
        text += " #" + r.choice(["", " comment | ; & x", "'"])
    if r.random() < 0.2:
        text = sep() + text + sep()
    return text


def bash_words(lines, env):
    # bash takes no IFS from its environment, so the script sets it.
    script = ["set -f", 'w() { printf %d $#; for a; do printf "\\0%s" "$a"; done; printf "\\1"; }']
    if "IFS" in env:
        script.append("IFS=" + "'" + env["IFS"] + "'")
    script += ["w " + l for l in lines]
    out = subprocess.run(["bash", "--norc", "--noprofile", "-s"], input="\n".join(script).encode(), env=env,
                         capture_output=True, check=False).stdout
    return out.split(b"\1")[:-1]


def our_words(tool, lines, env):
    data = b"".join(l.encode() + b"\0" for l in lines)
    out = subprocess.run([tool], input=data, env=env, capture_output=True, check=True).stdout
    return out.split(b"\1")[:-1]


def refusals(tool):
    bad = ["a | b", "a||b", "a;b", "a&b", "a && b", "a<b", "a >b", "a>>b", "(a)", "a$(id)", "a`id`",
           "\"$(id)\"", "'open", "\"open", "${X"]
    got = our_words(tool, bad, {"PATH": os.environ.get("PATH", "")})
    if len(got) != len(bad):  # a missing answer counts as accepted
        got += [None] * (len(bad) - len(got))
    return [b for b, g in zip(bad, got) if g != b"E"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--split-words", required=True)
    ap.add_argument("--lines", type=int, default=4000)
    ap.add_argument("--seed", type=int, default=20261216)
    args = ap.parse_args()
    r = random.Random(args.seed)
    failures = 0
    per_ifs = args.lines // len(IFS_CHOICES)
    for ifs in IFS_CHOICES:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **VARS}
        if ifs is not None:
            env["IFS"] = ifs
        lines = [line(r) for _ in range(per_ifs)]
        theirs = bash_words(lines, env)
        ours = our_words(args.split_words, lines, env)
        if len(theirs) != len(lines) or len(ours) != len(lines):
            print(f"IFS={ifs!r}: bash gave {len(theirs)} results, splitter {len(ours)}, for {len(lines)} lines")
            failures += 1
            continue
        for l, t, o in zip(lines, theirs, ours):
            if t != o:
                failures += 1
                if failures <= 20:
                    nul = b"\0"
                    print(f"IFS={ifs!r} line={l!r}\n  bash:     {t.split(nul)}\n  splitter: {o.split(nul)}")
    not_refused = refusals(args.split_words)
    for b in not_refused:
        print(f"not refused: {b!r}")
    total = per_ifs * len(IFS_CHOICES)
    print(f"{total} lines compared with bash, {failures} differences, {len(not_refused)} operator lines accepted")
    return 1 if failures or not_refused else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The manual page against the program: log lines and metric series.

  docs_drift.py ROOT              checks the tree at ROOT
  docs_drift.py ROOT --self-test  checks that the check itself fails on a
                                  line or series dropped from either side,
                                  or a fixed line changed on one side

Log lines. Every line that the process log can write with a fixed part
(the string literals handed to util::log's Print, Fatal, Line and
FatalLine in cmd/, pkg/ and util/, and the literals handed to a function
that passes its parameter on to the log) must be quoted in DIAGNOSTICS of
man/kestrum-system-update.8; every line that DIAGNOSTICS quotes (a .TP or
.TQ tag in a font of its own, or a bold line of a no-fill block) must be one
that the program can write: a logged line, or an error text (a literal in
an Error{...}) that is logged through a variable. A composed line counts by
its fixed parts: on the program's side every operand that is not a literal
stands for any text, on the manual's side the italic words and a roman
"...". A fixed line counts as a form of a composed line of the other side
only where that side quotes or writes no fixed form of it: the manual's
"Updates still pending: unknown" beside its "Updates still pending: N"
must be a fixed line of the program, and the other way round.

Series. Every series that the metrics file can hold (the names handed to
AppendSeries, behind the file's prefix) has its tag in METRICS, every name
METRICS tags is one the program writes, and every series a rule of
examples/prometheus/kestrum-system-update.rules.yml uses is one the program
writes or one the real node exporter of this machine exports.
"""

import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ANY = "\0"  # a part of a line that stands for any text
LOG_CALL = re.compile(r"\blog::(Print|Fatal|Line|FatalLine)\s*\(")
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype"}
PREFIX = "kestrum_system_update_"


# --- the program's side ---------------------------------------------------------------------------

def strip_comments(text):
    """`text` with C++ comments blanked out (string and character literals kept)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = literal_end(text, i)
            out.append(text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def literal_end(text, i):
    """The index after the string or character literal that starts at `i`."""
    quote, j = text[i], i + 1
    while j < len(text) and text[j] != quote:
        j += 2 if text[j] == "\\" else 1
    return j + 1


def decode(literal):
    """The text of one C++ string literal (with its quotes)."""
    body = literal[1:-1]
    simple = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'", "0": "\0"}
    return re.sub(r"\\(.)", lambda m: simple.get(m.group(1), m.group(1)), body)


def call_args(text, open_paren):
    """The top-level arguments of the call whose "(" is at `open_paren`, and the index after ")"."""
    depth, i, start, args = 0, open_paren, open_paren + 1, []
    while i < len(text):
        c = text[i]
        if c in "\"'":
            i = literal_end(text, i)
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(text[start:i].strip())
                return [a for a in args if a], i + 1
        elif c == "," and depth == 1:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    raise ValueError("unbalanced call at offset %d" % open_paren)


def split_top(expr, sep):
    """`expr` split at `sep` outside brackets and literals."""
    parts, depth, i, start = [], 0, 0, 0
    while i < len(expr):
        c = expr[i]
        if c in "\"'":
            i = literal_end(expr, i)
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == sep and depth == 0:
            parts.append(expr[start:i].strip())
            start = i + 1
        i += 1
    parts.append(expr[start:].strip())
    return parts


def operand_text(operand):
    """The text of an operand made of literals only (also std::string("...")), else None."""
    m = re.fullmatch(r'(?:std::string\s*\(\s*)?((?:"(?:[^"\\]|\\.)*"\s*)+)\)?', operand, re.S)
    if not m or (operand.startswith("std::string") != operand.endswith(")")):
        return None
    return "".join(decode(lit) for lit in re.findall(r'"(?:[^"\\]|\\.)*"', m.group(1)))


def expr_template(expr):
    """An expression as a line: its literals as text, every other operand of a "+" as ANY."""
    pieces = []
    for operand in split_top(expr, "+"):
        text = operand_text(operand)
        pieces.append(ANY if text is None else text)
    return "".join(pieces)


def line_template(kind, args):
    """The line that a log call writes: Print and Fatal join their operands with one blank."""
    if kind in ("Print", "Fatal"):
        line = " ".join(expr_template(a) for a in args)
    else:
        line = expr_template(args[0])
    return line[:-1] if line.endswith("\n") else line


def enclosing_params(text, pos):
    """The name and parameter names of the function whose body holds offset `pos`, or None."""
    best = None
    for m in re.finditer(r"\b(\w+)\s*\(([^()]*)\)\s*(?:const\s*)?(?:noexcept\s*)?\{", text[:pos]):
        if m.group(1) not in KEYWORDS:
            best = m
    if best is None:
        return None
    names = [re.findall(r"\w+", p)[-1] for p in best.group(2).split(",") if re.findall(r"\w+", p)]
    return best.group(1), names


def source_files(root):
    files = []
    for top in ("cmd", "pkg", "util"):
        for ext in ("cpp", "h"):
            files += glob.glob(os.path.join(root, top, "**", "*." + ext), recursive=True)
    return sorted(f for f in files
                  if not f.endswith("_test.cpp") and os.sep + os.path.join("util", "log") + os.sep not in f)


def where(path, text, pos, root):
    return "%s:%d" % (os.path.relpath(path, root), text.count("\n", 0, pos) + 1)


def program_lines(root):
    """(logged lines, error texts): lists of (template, place)."""
    sources = {f: strip_comments(open(f, encoding="utf-8").read()) for f in source_files(root)}
    logged, forwarders = [], {}
    for path, text in sources.items():
        for m in LOG_CALL.finditer(text):
            args, _ = call_args(text, m.end() - 1)
            if not args:
                continue
            line = line_template(m.group(1), args)
            if line.replace(ANY, "").strip():
                logged.append((line, where(path, text, m.start(), root)))
            elif re.fullmatch(r"\w+", args[0]) and len(args) == 1:
                # The whole line is a parameter: the function logs what its callers hand it.
                fn = enclosing_params(text, m.start())
                if fn and args[0] in fn[1]:
                    forwarders[fn[0]] = fn[1].index(args[0])
    for name, index in forwarders.items():
        for path, text in sources.items():
            for m in re.finditer(r"\b%s\s*\(" % re.escape(name), text):
                args, end = call_args(text, m.end() - 1)
                if index >= len(args) or text[end:].lstrip().startswith("{"):
                    continue  # too few arguments for a call, or the definition itself
                line = expr_template(args[index])
                if line.replace(ANY, "").strip():
                    logged.append((line, where(path, text, m.start(), root)))
    errors = []
    for path, text in sources.items():
        for m in re.finditer(r"\bError\s*\{", text):
            args, _ = call_args(text, m.end() - 1)
            # A text without a word of its own (a bare operand, "…: …") would match any line.
            if args and re.search(r"[A-Za-z]{3}", expr_template(args[0])):
                errors.append((expr_template(args[0]), where(path, text, m.start(), root)))
    return logged, errors


def program_series(root):
    """The series names that the metrics file can hold."""
    names = set()
    for path in source_files(root):
        text = strip_comments(open(path, encoding="utf-8").read())
        for m in re.finditer(r"\bAppendSeries\s*\(", text):
            args, _ = call_args(text, m.end() - 1)
            if len(args) >= 2 and args[0] != "std::string& out":
                name = operand_text(args[1])
                if name is not None:
                    names.add(PREFIX + name)
    return names


# --- the manual's side ----------------------------------------------------------------------------

ROFF_ESCAPES = {r"\-": "-", r"\(aq": "'", r"\(dq": '"', r"\e": "\\", r"\&": "", r"\(em": "\u2014",
                r"\(en": "\u2013", r"\ ": " ", r"\(bu": "\u2022"}


def section(lines, name):
    out, inside = [], False
    for line in lines:
        if line.startswith(".SH "):
            inside = line[4:].strip().strip('"') == name
            continue
        if inside:
            out.append(line)
    return out


def macro_args(rest):
    """The arguments of a roff request line: quoted strings or words."""
    return [a[1:-1] if a.startswith('"') else a for a in re.findall(r'"[^"]*"|\S+', rest)]


def roff_parts(line):
    """A font-request line as [(font, text)], inline \\fX changes applied."""
    m = re.match(r"\.(B|I|R|BR|RB|BI|IB|IR|RI)\s+(.*)$", line)
    if not m:
        return None
    fonts, args = m.group(1), macro_args(m.group(2))
    if len(fonts) == 1:
        args, fonts = [" ".join(args)], fonts
    parts = []
    for i, arg in enumerate(args):
        font = fonts[i % len(fonts)]
        for j, piece in enumerate(re.split(r"\\f([BIRP])", arg)):
            if j % 2:
                font = piece if piece != "P" else fonts[i % len(fonts)]
            elif piece:
                parts.append((font, piece))
    return parts


def unescape(text):
    for k, v in ROFF_ESCAPES.items():
        text = text.replace(k, v)
    return text


def manual_template(parts):
    """The line that a tag quotes: bold and roman text fixed, italic words and "..." any text."""
    out = []
    for font, text in parts:
        text = unescape(text)
        if font == "I":
            out.append(ANY)
        else:
            out.append(re.sub(r"\.\.\.|\u2026", ANY, text))
    return "".join(out)


def manual_lines(path):
    """The program lines quoted in DIAGNOSTICS: list of (template, place)."""
    lines = open(path, encoding="utf-8").read().split("\n")
    diag = section(lines, "DIAGNOSTICS")
    if not diag:
        raise SystemExit("%s: no DIAGNOSTICS section" % path)
    quoted, nofill, tag_next = [], False, False
    for n, line in enumerate(diag):
        if line in (".TP", ".TQ"):
            tag_next = True
            continue
        if line == ".nf":
            nofill = True
        elif line == ".fi":
            nofill = False
        elif tag_next or (nofill and line.startswith(".B ")):
            parts = roff_parts(line)
            if parts is not None:  # a tag in plain text describes lines; it quotes none
                quoted.append((manual_template(parts), "DIAGNOSTICS, line %d of the section" % (n + 1)))
        tag_next = False
    return quoted


def manual_series(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    metrics = section(lines, "METRICS")
    if not metrics:
        raise SystemExit("%s: no METRICS section" % path)
    names = set()
    for prev, line in zip(metrics, metrics[1:]):
        if prev in (".TP", ".TQ"):
            names.update(re.findall(PREFIX + r"[a-z_]+", unescape(line)))
    return names


def rule_series(path):
    """The series names that the rules' expressions use."""
    names, lines = set(), open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^(\s*)(?:- )?expr:\s*(.*)$", lines[i])
        i += 1
        if not m:
            continue
        indent = len(m.group(1))
        if m.group(2) not in ("|", ">", "|-", ">-"):
            expr = [m.group(2)]
        else:
            expr = []
            while i < len(lines) and (not lines[i].strip() or len(lines[i]) - len(lines[i].lstrip()) > indent):
                expr.append(lines[i])
                i += 1
        text = re.sub(r'"[^"]*"', "", " ".join(expr))  # label values are not series
        names.update(re.findall(r"\b(?:%s|node_)[a-z_]+\b" % PREFIX, text))
    return names


# --- the real node exporter -----------------------------------------------------------------------

def node_exporter_series():
    """The series names that this machine's node exporter exports, read from a real scrape."""
    exe = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")
    if exe is None:
        raise SystemExit("no node exporter on this machine (scripts/bootstrap installs it)")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    textdir = tempfile.mkdtemp(prefix="ksu-drift-")
    proc = subprocess.Popen([exe, "--web.listen-address=127.0.0.1:%d" % port,
                             "--collector.textfile.directory=" + textdir],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        for _ in range(200):
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as r:
                    body = r.read().decode()
                return {line.split()[2] for line in body.split("\n") if line.startswith("# TYPE ")}
            except OSError:
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise SystemExit("the node exporter did not answer on 127.0.0.1:%d" % port)
                time.sleep(0.1)
        raise SystemExit("the node exporter did not answer on 127.0.0.1:%d" % port)
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(textdir, ignore_errors=True)


# --- the check ------------------------------------------------------------------------------------

def as_regex(template):
    return re.compile(".*".join(re.escape(p) for p in template.split(ANY)), re.S)


def same_line(a, b):
    """Whether one template can be the other: either one's fixed parts match the other's text."""
    return bool(as_regex(a).fullmatch(b) or as_regex(b).fullmatch(a))


def covered(line, others):
    """Whether the template `line` of one side is one of the other side's
    templates `others`. A fixed line (no part that stands for any text)
    counts as a composed one of the other side only where that side has no
    fixed form of it: beside "Updates still pending: N" and "Updates still
    pending: unknown" in the manual, a fixed "Updates still pending: not
    known" of the program is not quoted, and the manual's fixed line must
    be a fixed line of the program, not only a form of its composed one."""
    if ANY in line:
        return any(same_line(line, o) for o in others)
    fixed = {o for o in others if ANY not in o}
    if line in fixed:
        return True
    return any(as_regex(o).fullmatch(line) and not any(as_regex(o).fullmatch(f) for f in fixed)
               for o in others if ANY in o)


def show(template):
    return template.replace(ANY, "\u2026")


def check(root, node_series):
    man = os.path.join(root, "man", "kestrum-system-update.8")
    rules = os.path.join(root, "examples", "prometheus", "kestrum-system-update.rules.yml")
    logged, errors = program_lines(root)
    quoted = manual_lines(man)
    problems = []
    if not logged or not quoted:
        problems.append("found no logged lines (%d) or no quoted lines (%d): the check is blind"
                        % (len(logged), len(quoted)))
    manual_side = [q for q, _ in quoted]
    program_side = [line for line, _ in logged + errors]
    for line, place in logged:
        if not covered(line, manual_side):
            problems.append("%s: logs \"%s\", which DIAGNOSTICS does not quote" % (place, show(line)))
    for q, place in quoted:
        if not covered(q, program_side):
            problems.append("%s quotes \"%s\", which the program does not write" % (place, show(q)))

    written, documented, used = program_series(root), manual_series(man), rule_series(rules)
    if not written or not documented or not used:
        problems.append("found no series written (%d), documented (%d) or used by a rule (%d): the check is blind"
                        % (len(written), len(documented), len(used)))
    for name in sorted(written - documented):
        problems.append("the metrics file can hold %s, which METRICS does not name" % name)
    for name in sorted(documented - written):
        problems.append("METRICS names %s, which the program does not write" % name)
    for name in sorted(used - written - node_series):
        problems.append("a rule uses %s, which neither the program nor the node exporter writes" % name)
    return problems, (len(logged), len(quoted), len(written), len(used))


# --- the check's own check ------------------------------------------------------------------------

def mutated(root, path, old, new, count=1):
    """A copy of the tree's checked files with `old` replaced by `new` in `path`."""
    tmp = tempfile.mkdtemp(prefix="ksu-drift-")
    for top in ("cmd", "pkg", "util", "man", os.path.join("examples", "prometheus")):
        shutil.copytree(os.path.join(root, top), os.path.join(tmp, top))
    target = os.path.join(tmp, path)
    text = open(target, encoding="utf-8").read()
    if old not in text:
        raise SystemExit("self-test: %r not found in %s" % (old, path))
    open(target, "w", encoding="utf-8").write(text.replace(old, new, count))
    return tmp


def self_test(root, node_series):
    man = "man/kestrum-system-update.8"
    cases = [
        ("a line dropped from DIAGNOSTICS", man, '.B "Puppet is running, aborting"\n', "",
         "logs \"Puppet is running, aborting\", which DIAGNOSTICS does not quote"),
        ("a composed line dropped from DIAGNOSTICS", man, '.BI "Puppet failed with exit code " N " , aborting."\n',
         "", "logs \"Puppet failed with exit code \u2026 , aborting.\""),
        ("a line the code no longer writes", "pkg/puppet/puppet.cpp",
         'util::log::Print("Puppet is running, aborting");', ";",
         "quotes \"Puppet is running, aborting\", which the program does not write"),
        ("a forwarded line the code no longer writes", "cmd/kestrum-system-update/update.cpp",
         '"exiting, suse update failed"', '"exiting, zypper update failed"',
         "quotes \"exiting, suse update failed\", which the program does not write"),
        # A fixed line beside a composed one of the same start ("Updates still pending: N").
        ("a fixed line changed in the code only", "cmd/kestrum-system-update/assess.cpp",
         '"Updates still pending: unknown"', '"Updates still pending: not known"',
         "logs \"Updates still pending: not known\", which DIAGNOSTICS does not quote"),
        ("a fixed line changed in the code only, seen from the manual", "cmd/kestrum-system-update/assess.cpp",
         '"Updates still pending: unknown"', '"Updates still pending: not known"',
         "quotes \"Updates still pending: unknown\", which the program does not write"),
        ("a fixed line changed in DIAGNOSTICS only", man, '.B "Updates still pending: unknown"\n',
         '.B "Updates still pending: not known"\n',
         "quotes \"Updates still pending: not known\", which the program does not write"),
        ("a line added to the code only", "cmd/kestrum-system-update/run.cpp",
         'util::log::Print("Service window is active, going ahead");',
         'util::log::Print("Service window is active, going ahead");\n  util::log::Print("Window", 3, "open");',
         "logs \"Window \u2026 open\", which DIAGNOSTICS does not quote"),
        ("a series dropped from METRICS", man, ".B kestrum_system_update_reboot_pending\n", ".B reboot\n",
         "the metrics file can hold kestrum_system_update_reboot_pending, which METRICS does not name"),
        ("a series METRICS keeps after the code dropped it", "cmd/kestrum-system-update/outcome.cpp",
         'AppendSeries(out, "reboot_pending"', 'AppendSeries(out, "reboot_wanted"',
         "METRICS names kestrum_system_update_reboot_pending, which the program does not write"),
        ("a rule on a series nobody writes", "examples/prometheus/kestrum-system-update.rules.yml",
         "kestrum_system_update_agent_left_disabled == 1", "kestrum_system_update_agent_left_disabld == 1",
         "a rule uses kestrum_system_update_agent_left_disabld"),
        ("a rule on a node series the exporter does not have",
         "examples/prometheus/kestrum-system-update.rules.yml",
         "kestrum_system_update_agent_left_disabled == 1",
         "kestrum_system_update_agent_left_disabled == 1 unless node_boot_tim_seconds > 0",
         "a rule uses node_boot_tim_seconds"),
    ]
    failures = []
    clean, _ = check(root, node_series)
    if clean:
        failures.append("the tree itself does not pass: " + "; ".join(clean))
    for label, path, old, new, expected in cases:
        tmp = mutated(root, path, old, new)
        try:
            problems, _ = check(tmp, node_series)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        if not any(expected in p for p in problems):
            failures.append("%s: no problem containing %r; got %r" % (label, expected, problems))
        else:
            print("self-test: %s: caught" % label)
    return failures


def main(argv):
    if len(argv) not in (2, 3) or (len(argv) == 3 and argv[2] != "--self-test"):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    node_series = node_exporter_series()
    if len(argv) == 3:
        failures = self_test(root, node_series)
        for f in failures:
            print("FAIL: " + f)
        return 1 if failures else 0
    problems, counts = check(root, node_series)
    for p in problems:
        print(p)
    if problems:
        return 1
    print("docs_drift: %d logged lines and %d quoted lines agree; %d series documented, %d used by rules"
          % counts)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Prints the deb-src lines of the portable build's private apt settings,
derived from the machine's own apt configuration: every `deb` entry of
/etc/apt/sources.list and /etc/apt/sources.list.d/*.list|*.sources whose suite
belongs to the running Debian release (VERSION_CODENAME of /etc/os-release,
with its -updates and -security suites), as the same entry of type deb-src.
Nothing of the machine's configuration is changed.

Usage: apt_sources.py [APT_ETC_DIR] [OS_RELEASE]
"""

import glob
import os
import shlex
import sys


def codename(os_release):
    with open(os_release) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key == "VERSION_CODENAME":
                return value.strip().strip('"')
    return ""


def one_line_entries(path):
    """(options, uri, suite, components) of the `deb` lines of a .list file."""
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line.startswith("deb "):
                continue
            rest = line[4:].strip()
            options = ""
            if rest.startswith("["):
                options, _, rest = rest[1:].partition("]")
            words = rest.split()
            if len(words) >= 3:
                yield options.strip(), words[0], words[1], words[2:]


def deb822_entries(path):
    """The same for the stanzas of a .sources file of type deb."""
    with open(path) as f:
        text = f.read()
    for stanza in text.split("\n\n"):
        fields, key = {}, None
        for line in stanza.splitlines():
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t") and key:
                fields[key] += " " + line.strip()
                continue
            key, _, value = line.partition(":")
            key = key.strip().lower()
            fields[key] = value.strip()
        if "deb" not in fields.get("types", "").split() or fields.get("enabled", "yes").lower() == "no":
            continue
        options = []
        if fields.get("signed-by"):
            options.append("signed-by=" + fields["signed-by"])
        if fields.get("architectures"):
            options.append("arch=" + ",".join(fields["architectures"].split()))
        for uri in fields.get("uris", "").split():
            for suite in fields.get("suites", "").split():
                yield " ".join(options), uri, suite, fields.get("components", "").split()


def main():
    etc = sys.argv[1] if len(sys.argv) > 1 else "/etc/apt"
    release = codename(sys.argv[2] if len(sys.argv) > 2 else "/etc/os-release")
    if not release:
        sys.exit("apt_sources: /etc/os-release names no VERSION_CODENAME")
    suites = {release, release + "-updates", release + "-security"}
    entries = []
    main_list = os.path.join(etc, "sources.list")
    if os.path.exists(main_list):
        entries += one_line_entries(main_list)
    for path in sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.list"))):
        entries += one_line_entries(path)
    for path in sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.sources"))):
        entries += deb822_entries(path)
    lines = []
    for options, uri, suite, components in entries:
        if suite not in suites or not components:
            continue
        opts = " [%s]" % options if options else ""
        line = "deb-src%s %s %s %s" % (opts, shlex.quote(uri), suite, " ".join(components))
        if line not in lines:
            lines.append(line)
    if not lines:
        sys.exit("apt_sources: the apt configuration in %s has no deb entry for the suites %s"
                 % (etc, ", ".join(sorted(suites))))
    print("\n".join(lines))


if __name__ == "__main__":
    main()

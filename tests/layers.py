#!/usr/bin/env python3
"""Checks that every #include "..." of our sources points to its own layer
or to one below it. The build runs this before compiling anything.

  layers.py SOURCE_DIR

The layers, lowest first (a folder belongs to the first layer whose prefix
it starts with):

  util      util/ (but util/host/)      may include: util
  host      util/host/                  util, host
  kestrum   pkg/kestrum/                util, kestrum
  puppet    pkg/puppet/                 util, puppet
  disk      pkg/disk/                   util, disk
  pkglock   pkg/pkglock/                util, pkglock
  cmd       cmd/kestrum-system-update/  everything above

So the API client and the agent control know nothing of each other, and no
subsystem knows the run. Test sources (*_test.cpp) may also include the test
support under tests/; every source may include the generated build_config.h.
Prints one line per include that points elsewhere and exits 1 if there is any.
"""

import os
import re
import sys

LAYERS = [  # (name, folder prefix, layers it may include)
    ("host", "util/host/", {"util", "host"}),
    ("util", "util/", {"util"}),
    ("kestrum", "pkg/kestrum/", {"util", "kestrum"}),
    ("puppet", "pkg/puppet/", {"util", "puppet"}),
    ("disk", "pkg/disk/", {"util", "disk"}),
    ("pkglock", "pkg/pkglock/", {"util", "pkglock"}),
    ("cmd", "cmd/kestrum-system-update/", {"util", "host", "kestrum", "puppet", "disk", "pkglock", "cmd"}),
]
ALWAYS = {"build_config.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(path):
    for name, prefix, _ in LAYERS:
        if path.startswith(prefix):
            return name
    return None


def problems(root):
    found = []
    allowed = {name: deps for name, _, deps in LAYERS}
    for top in ("util", "pkg", "cmd"):
        for d, _, files in os.walk(os.path.join(root, top)):
            for f in sorted(files):
                if not f.endswith((".cpp", ".h")):
                    continue
                path = os.path.relpath(os.path.join(d, f), root)
                layer = layer_of(path)
                if layer is None:
                    found.append("%s: in no layer (add its folder to tests/layers.py)" % path)
                    continue
                with open(os.path.join(root, path), encoding="utf-8") as fh:
                    text = fh.read()
                for m in INCLUDE.finditer(text):
                    inc = m.group(1)
                    if inc in ALWAYS or (f.endswith("_test.cpp") and inc.startswith("tests/")):
                        continue
                    target = layer_of(inc)
                    if target not in allowed[layer]:
                        line = text.count("\n", 0, m.start()) + 1
                        found.append('%s:%d: #include "%s": layer %s may include only %s' %
                                     (path, line, inc, layer, ", ".join(sorted(allowed[layer]))))
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: layers.py SOURCE_DIR")
    found = problems(sys.argv[1])
    for p in found:
        print(p)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

"""A whole happy-path run of the program on the end-to-end harness's
sandboxed Debian host (simulated tools that answer at once, window open,
running kernel current), repeated; prints one JSON object: per run the
program's own CPU time and peak RSS, and those of the commands it ran.
With several binaries (comma-separated), their runs alternate, and
"binaries" holds the figures of each in the order given ("runs" and
"closed" are those of the first).

    python3 bench/e2e_run.py BINARY[,BINARY...] FAKETOOL API_HOST RUNS
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import hosts  # noqa: E402
import sandbox  # noqa: E402


def summary(r):
    return {"exit": r.info.get("exit"), "rusage": r.info.get("rusage"), "calls": len(r.calls),
            "duration": r.info.get("duration")}


def main():
    binaries, faketool, api_host, runs = sys.argv[1].split(","), sys.argv[2], sys.argv[3], int(sys.argv[4])
    reason = sandbox.check_support()
    if reason:
        print(json.dumps({"error": reason}))
        return 0
    boxes = [sandbox.Sandbox(b, faketool, api_host) for b in binaries]
    per = [{"binary": b, "runs": [], "closed": []} for b in binaries]
    try:
        for i in range(runs):
            for sb, figures in zip(boxes, per):
                r = sb.run(hosts.debian(), [], name="bench-happy-%d" % i, rusage=True)
                figures["runs"].append(summary(r))
                sb.discard(r)
                # For comparison: the window is not open, one request and one command.
                h = hosts.debian()
                h.api = hosts.window_closed()
                r = sb.run(h, [], name="bench-closed-%d" % i, rusage=True)
                figures["closed"].append(summary(r))
                sb.discard(r)
    finally:
        for sb in boxes:
            sb.close()
    out = {"runs": per[0]["runs"], "closed": per[0]["closed"], "binaries": per}
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())

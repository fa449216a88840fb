"""Whole runs of the program on the end-to-end harness's sandboxed Debian
host (simulated tools that answer at once, running kernel current),
repeated; prints one JSON object: per run the program's own CPU time and
peak RSS, and those of the commands it ran.

Each round runs, for every binary given (comma-separated), the happy path
(window open: two requests, ten commands) and a run that finds the window
not active (one request); then, with CURL given, that curl program making
the window query the program makes, in the same kind of sandbox, against
the same simulated API, with the same CA bundle, client certificate and
key, as the reference for the cost of the request itself. The CA bundle
of every run is this machine's system bundle with the simulator's CA
appended, as on a real host. "binaries" holds
the figures of each binary in the order given ("runs" and "closed" are
those of the first), "curl" those of curl.

    python3 bench/e2e_run.py BINARY[,BINARY...] FAKETOOL API_HOST RUNS [CURL]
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
            "requests": [{"method": q.get("method"), "path": q.get("path"), "headers": q.get("headers"),
                          "session_reused": q.get("session_reused")} for q in r.requests],
            "duration": r.info.get("duration")}


SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def with_system_bundle(box, host):
    """`host` with a CA bundle as a real host has it: this machine's system
    bundle (when it has one) with the simulator's CA appended, instead of the
    simulator's CA alone."""
    if os.path.isfile(SYSTEM_BUNDLE):
        with open(SYSTEM_BUNDLE) as f, open(os.path.join(box.certs.get(host.certs), "server-ca.pem")) as g:
            host.files[box.ca_bundle] = f.read() + g.read()
    return host


def curl_argv(box, host, api_host):
    """The program's window query as a curl command line: GET on the same
    URL over HTTP/1.1 and TLS 1.2 or later, verified against the same CA
    bundle and directory, presenting the same certificate and key, with the
    request headers the program sends (no User-Agent, no Accept, JSON
    content type, gzip accepted), no proxy, no configuration file."""
    _, cert, key = box.cert_paths(host)
    return ["-q", "-s", "-S", "--http1.1", "--tlsv1.2", "--proto", "=https", "--noproxy", "*",
            "--cacert", sandbox.CA_BUNDLE, "--capath", "/etc/ssl/certs", "--cert", cert, "--key", key,
            "-H", "User-Agent:", "-H", "Accept:", "-H", "Content-Type: application/json",
            "-H", "Accept-Encoding: gzip", "https://%s/api/window/now" % api_host]


def main():
    binaries, faketool, api_host, runs = sys.argv[1].split(","), sys.argv[2], sys.argv[3], int(sys.argv[4])
    curl = sys.argv[5] if len(sys.argv) > 5 else None
    reason = sandbox.check_support()
    if reason:
        print(json.dumps({"error": reason}))
        return 0
    boxes = [sandbox.Sandbox(b, faketool, api_host) for b in binaries]
    # curl runs in place of the program, with the first box's certificates.
    curl_box = sandbox.Sandbox(curl, faketool, api_host) if curl else None
    if curl_box:
        curl_box.certs = boxes[0].certs
    per = [{"binary": b, "runs": [], "closed": []} for b in binaries]
    curl_runs = []
    try:
        for i in range(runs):
            for sb, figures in zip(boxes, per):
                r = sb.run(with_system_bundle(sb, hosts.debian()), [], name="bench-happy-%d" % i, rusage=True)
                figures["runs"].append(summary(r))
                sb.discard(r)
                # The window is not open: one request, then the run stops.
                h = with_system_bundle(sb, hosts.debian())
                h.api = hosts.window_closed()
                r = sb.run(h, [], name="bench-closed-%d" % i, rusage=True)
                figures["closed"].append(summary(r))
                sb.discard(r)
            if curl_box:
                h = with_system_bundle(curl_box, hosts.debian())
                h.api = hosts.window_closed()
                r = curl_box.run(h, curl_argv(curl_box, h, api_host), name="bench-curl-%d" % i, rusage=True)
                s = summary(r)
                s["stdout"], s["stderr"] = r.stdout, r.stderr
                curl_runs.append(s)
                curl_box.discard(r)
    finally:
        for sb in boxes + ([curl_box] if curl_box else []):
            sb.close()
    out = {"runs": per[0]["runs"], "closed": per[0]["closed"], "binaries": per, "curl": curl_runs}
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())

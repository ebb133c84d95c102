#!/usr/bin/env python3
"""Resident memory of the real board server with live clients.

Starts the server (serve only, a free loopback port, its own temporary data
folder, the native sampler), signs in through a local Auth emulator setting
(an unsigned token for a demo project; nothing is contacted), keeps one
WebSocket client on /ws/live reading every message, and every --churn
seconds connects another client that reads two messages and leaves. Reads
VmRSS and RssAnon from /proc/<pid>/status every --interval seconds.

    python3 bench/runtime_live_rss.py --minutes 20 --interval 30
    python3 bench/runtime_live_rss.py --minutes 60      # the hour-long run

VEXMOOR_BIN names the program (default build/vexmoor). Prints one line per
reading and a summary: the reading once the ring is full (at --full-after
seconds, default 250: 240 samples plus start) and the spread of every later
reading around it. Exits 1 when the server died, a client stopped getting
samples, the full-ring reading is above --limit-mb or the later readings
stray more than --flat-kb from it.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_client import PROJECT, LiveClient, emulator_token, free_port  # noqa: E402

def rss(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, val = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile"):
                out[key] = int(val.split()[0])
    return out


def cards_opened(data):
    """The cards the board opened meanwhile (a busy machine opens some, and a
    first card brings in code and cache the steady state had not touched):
    (created_at, status) from the signed-in user's database."""
    import glob
    import sqlite3
    out = []
    for db in glob.glob(os.path.join(data, "users", "*", "app.db")):
        try:
            con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=2)
            out += con.execute("SELECT created_at, status FROM incidents ORDER BY created_at").fetchall()
            con.close()
        except sqlite3.Error:
            pass
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=20.0)
    ap.add_argument("--interval", type=float, default=30.0)
    ap.add_argument("--churn", type=float, default=10.0,
                    help="seconds between short-lived clients (0: none)")
    ap.add_argument("--full-after", type=float, default=250.0)
    ap.add_argument("--limit-mb", type=float, default=None,
                    help="largest VmRSS allowed once the ring is full")
    ap.add_argument("--anon-limit-mb", type=float, default=None,
                    help="largest RssAnon allowed once the ring is full")
    ap.add_argument("--flat-kb", type=float, default=256.0)
    args = ap.parse_args()

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    binary = os.environ.get("VEXMOOR_BIN", os.path.join(root, "build", "vexmoor"))
    if not os.access(binary, os.X_OK):
        print(f"no server program at {binary} (run: bash scripts/build.sh)", file=sys.stderr)
        return 2

    data = tempfile.mkdtemp(prefix="vx-live-rss-")
    port = free_port()
    env = dict(os.environ)
    env.update({
        "VEXMOOR_DATA_DIR": data,
        "VEXMOOR_COLLECTOR": env.get("VEXMOOR_COLLECTOR", "native"),
        "FIREBASE_PROJECT_ID": PROJECT,
        # Only the setting: unsigned tokens of a demo project are accepted
        # and no emulator is ever asked.
        "FIREBASE_AUTH_EMULATOR_HOST": f"127.0.0.1:{free_port()}",
    })
    for k in ("OPENROUTER_API_KEY", "SENTRY_DSN", "VEXMOOR_CLOUD_URL"):
        env.pop(k, None)
    log = open(os.path.join(data, "server.log"), "w")
    server = subprocess.Popen([binary, "--no-window", "--host", "127.0.0.1", "--port", str(port)],
                              env=env, stdout=log, stderr=subprocess.STDOUT, cwd=data)
    token = emulator_token(hours=max(2.0, args.minutes / 60.0 + 1.0), user="rss-bench-user")
    stop = threading.Event()
    failures = []
    counts = {"held": 0, "churned": 0}

    def cleanup():
        stop.set()
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        log.close()

    try:
        deadline = time.time() + 15
        held = None
        while held is None:
            if server.poll() is not None or time.time() > deadline:
                print("server did not start; its log:", file=sys.stderr)
                print(open(os.path.join(data, "server.log")).read(), file=sys.stderr)
                return 1
            try:
                held = LiveClient(port, token)
            except (OSError, ConnectionError):
                time.sleep(0.1)
        start = time.time()

        def hold():
            held.sock.settimeout(10.0)
            try:
                while not stop.is_set():
                    m = held.message()
                    if m is None:
                        failures.append("the held client was closed")
                        return
                    if json.loads(m).get("type") == "sample":
                        counts["held"] += 1
            except (OSError, ConnectionError, ValueError) as e:
                if not stop.is_set():
                    failures.append(f"the held client failed: {e!r}")

        def churn():
            while args.churn > 0 and not stop.wait(args.churn):
                try:
                    c = LiveClient(port, token)
                    got = 0
                    while got < 2:
                        m = c.message()
                        if m is None:
                            break
                        got += json.loads(m).get("type") == "sample"
                    c.close()
                    counts["churned"] += 1
                except (OSError, ConnectionError, ValueError) as e:
                    if not stop.is_set():
                        failures.append(f"a short client failed: {e!r}")

        threads = [threading.Thread(target=hold, daemon=True),
                   threading.Thread(target=churn, daemon=True)]
        for t in threads:
            t.start()

        print(f"{'seconds':>8} {'VmRSS_kB':>10} {'RssAnon_kB':>10} {'samples':>8} {'clients':>8}",
              flush=True)
        readings = []
        end = start + args.minutes * 60
        next_at = start
        full_done = False
        while True:
            now = time.time()
            # One reading just after the ring filled, then on the interval.
            if not full_done and now >= start + args.full_after:
                full_done = True
                next_at = now
            if now >= next_at:
                if server.poll() is not None:
                    print("server died; its log:", file=sys.stderr)
                    print(open(os.path.join(data, "server.log")).read(), file=sys.stderr)
                    return 1
                r = rss(server.pid)
                t = now - start
                readings.append((t, r["VmRSS"], r["RssAnon"]))
                print(f"{t:8.0f} {r['VmRSS']:10d} {r['RssAnon']:10d} {counts['held']:8d} "
                      f"{counts['churned']:8d}", flush=True)
                next_at += args.interval
                while next_at <= now:
                    next_at += args.interval
            if now >= end:
                break
            time.sleep(min(1.0, max(0.05, min(next_at, end) - time.time())))

        expected = (readings[-1][0] - 2) if readings else 0
        if counts["held"] < 0.9 * expected:
            failures.append(f"the held client got {counts['held']} samples in {expected:.0f} s")
        later = [r for r in readings if r[0] >= args.full_after]
        if later:
            base = later[0]
            lo_v = min(r[1] for r in later) - base[1]
            hi_v = max(r[1] for r in later) - base[1]
            lo_a = min(r[2] for r in later) - base[2]
            hi_a = max(r[2] for r in later) - base[2]
            print(f"ring full at {base[0]:.0f} s: VmRSS {base[1]} kB ({base[1] / 1024:.1f} MB), "
                  f"RssAnon {base[2]} kB ({base[2] / 1024:.1f} MB)")
            print(f"later readings: VmRSS {lo_v:+d}..{hi_v:+d} kB, RssAnon {lo_a:+d}..{hi_a:+d} kB, "
                  f"last VmRSS {later[-1][1]} kB over {later[-1][0] / 60:.1f} min; "
                  f"{counts['churned']} short clients")
            if args.limit_mb is not None and base[1] > args.limit_mb * 1024:
                failures.append(f"VmRSS {base[1]} kB with a full ring is above {args.limit_mb} MB")
            if args.anon_limit_mb is not None and base[2] > args.anon_limit_mb * 1024:
                failures.append(
                    f"RssAnon {base[2]} kB with a full ring is above {args.anon_limit_mb} MB")
            cards = cards_opened(data)
            if cards:
                print("cards the board opened meanwhile (a step in memory may be one): " +
                      ", ".join(f"{t - start:.0f} s ({status})" for t, status in cards))
            if max(-lo_v, hi_v) > args.flat_kb:
                failures.append(f"VmRSS strayed more than {args.flat_kb:.0f} kB after the ring filled")
        for f in failures:
            print(f, file=sys.stderr)
        return 1 if failures else 0
    finally:
        cleanup()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

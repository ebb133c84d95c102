#!/usr/bin/env bash
# CPU cost of the board with its Glances child next to a stock `glances -w`
# polled once a second, both running at the same time on this machine.
#
#   bash bench/glances_side_by_side.sh [seconds=60]
#
# The board (VEXMOOR_BIN, default build/vexmoor) serves only, on a free
# loopback port, with its own temporary data folder and the default
# collector (Glances); one WebSocket client on /ws/live (signed in through
# the Auth emulator setting: an unsigned token for a demo project, nothing is
# contacted) reads every "sample". Stock `glances -w` listens on its own
# loopback port and one client fetches /api/3/all once a second. After a
# warm-up both sides are measured over the same window: CPU seconds from
# /proc/<pid>/stat (utime+stime and the reaped children's cutime+cstime) of
# the board plus every live descendant (its Glances child), against stock
# glances alone. Also prints how often the gauges changed between
# consecutive samples (stale readings repeat). Exits 1 when a side stopped
# answering, 0 otherwise; the ratio target (<= 1.1) is printed, not enforced,
# since other work on the machine moves both figures.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${VEXMOOR_BIN:-build/vexmoor}"
seconds="${1:-60}"
warmup="${WARMUP_SECONDS:-8}"

if [[ ! -x "$bin" ]]; then
  echo "no server program at $bin (run: bash scripts/build.sh)" >&2
  exit 2
fi
if ! command -v glances >/dev/null; then
  echo "glances is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi

exec python3 - "$bin" "$seconds" "$warmup" "$PWD/bench" <<'PY'
import json, os, shutil, signal, subprocess, sys, tempfile, threading, time
import urllib.request

binary, seconds, warmup = os.path.abspath(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
sys.path.insert(0, sys.argv[4])
from live_client import PROJECT, LiveClient, emulator_token, free_port  # noqa: E402
HZ = os.sysconf("SC_CLK_TCK")


def token():
    return emulator_token(hours=2.0, user="glances-bench")


def cpu_ticks(pid):
    """utime+stime+cutime+cstime of one process; 0 when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0
    return sum(int(fields[i]) for i in (11, 12, 13, 14))


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/children") as f:
                    kids = [int(k) for k in f.read().split()]
                out += kids
                todo += kids
        except OSError:
            pass
    return out


def tree_ticks(pid):
    return cpu_ticks(pid) + sum(cpu_ticks(k) for k in descendants(pid))


class Live:
    """Records every sample's gauges from one /ws/live client."""

    def __init__(self, port, tok):
        self.client = LiveClient(port, tok, timeout=15)
        self.samples = []  # (arrival, gauges)
        self.error = None

    def run(self, stop):
        try:
            while not stop.is_set():
                text = self.client.message()
                if text is None:
                    raise ConnectionError("closed by the board")
                msg = json.loads(text)
                if msg.get("type") == "sample":
                    self.samples.append((time.monotonic(), msg.get("gauges") or {}))
        except Exception as e:  # noqa: BLE001 - reported at the end
            if not stop.is_set():
                self.error = str(e)


def poll_stock(port, stop, record):
    url = f"http://127.0.0.1:{port}/api/3/all"
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    next_at = time.monotonic()
    while not stop.is_set():
        try:
            with opener.open(url, timeout=5) as r:
                body = r.read()
            record.append((time.monotonic(), len(body)))
        except OSError:
            pass
        next_at += 1.0
        stop.wait(max(0.0, next_at - time.monotonic()))


def changed_share(samples, key):
    vals = [g.get(key) for _, g in samples]
    pairs = list(zip(vals, vals[1:]))
    return sum(a != b for a, b in pairs) / len(pairs) if pairs else 0.0


data = tempfile.mkdtemp(prefix="vx-glances-bench-")
procs = []
stop = threading.Event()


def cleanup():
    stop.set()
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
    shutil.rmtree(data, ignore_errors=True)


try:
    board_port, stock_port = free_port(), free_port()
    env = dict(os.environ)
    env.update({"VEXMOOR_DATA_DIR": data, "VEXMOOR_COLLECTOR": "glances",
                "FIREBASE_PROJECT_ID": PROJECT,
                "FIREBASE_AUTH_EMULATOR_HOST": f"127.0.0.1:{free_port()}"})
    for k in ("OPENROUTER_API_KEY", "SENTRY_DSN", "VEXMOOR_CLOUD_URL"):
        env.pop(k, None)
    board_log = open(os.path.join(data, "board.log"), "w")
    board = subprocess.Popen([binary, "--no-window", "--host", "127.0.0.1", "--port", str(board_port)],
                             env=env, stdout=board_log, stderr=subprocess.STDOUT, cwd=data)
    procs.append(board)
    # Stock settings; only the address, the port and the update check (which
    # would reach the internet) differ from a plain `glances -w`.
    stock_log = open(os.path.join(data, "stock.log"), "w")
    stock = subprocess.Popen(["glances", "-w", "-B", "127.0.0.1", "-p", str(stock_port),
                              "--disable-check-update", "--disable-autodiscover"],
                             stdout=stock_log, stderr=subprocess.STDOUT, cwd=data)
    procs.append(stock)

    live = None
    deadline = time.monotonic() + 30
    while live is None:
        try:
            live = Live(board_port, token())
        except OSError:
            if board.poll() is not None or time.monotonic() > deadline:
                print("the board did not start; its log:", file=sys.stderr)
                print(open(os.path.join(data, "board.log")).read(), file=sys.stderr)
                sys.exit(1)
            time.sleep(0.2)
    threading.Thread(target=live.run, args=(stop,), daemon=True).start()
    polls = []
    threading.Thread(target=poll_stock, args=(stock_port, stop, polls), daemon=True).start()

    # Both sides are warm once the board delivers samples and glances answers.
    deadline = time.monotonic() + 60
    while not (live.samples and polls):
        if time.monotonic() > deadline or live.error:
            print(f"no samples or no stock answer within 60 s ({live.error or 'timeout'})",
                  file=sys.stderr)
            sys.exit(1)
        time.sleep(0.2)
    time.sleep(warmup)

    t0 = time.monotonic()
    b0, s0, own0 = tree_ticks(board.pid), cpu_ticks(stock.pid), cpu_ticks(board.pid)
    n_samples0, n_polls0 = len(live.samples), len(polls)
    time.sleep(seconds)
    b1, s1, own1 = tree_ticks(board.pid), cpu_ticks(stock.pid), cpu_ticks(board.pid)
    elapsed = time.monotonic() - t0
    window = [s for s in live.samples[n_samples0:]]
    n_polls = len(polls) - n_polls0
    kids = descendants(board.pid)

    board_s, stock_s = (b1 - b0) / HZ, (s1 - s0) / HZ
    print(f"window {elapsed:.1f} s; board samples {len(window)}, stock answers {n_polls}"
          f" (last {polls[-1][1] if polls else 0} bytes); board children {kids}")
    print(f"board + Glances child  {board_s:7.2f} CPU s  ({board_s * 60 / elapsed:.2f} s a minute)")
    print(f"  of which the board   {(own1 - own0) / HZ:7.2f} CPU s")
    print(f"stock glances -w       {stock_s:7.2f} CPU s  ({stock_s * 60 / elapsed:.2f} s a minute)")
    ratio = board_s / stock_s if stock_s > 0 else float("inf")
    print(f"ratio board/stock      {ratio:7.2f}  (target <= 1.1)")
    for key in ("cpu", "ram", "disk_busy", "disk_read_bps", "disk_write_bps"):
        if window and key in window[0][1]:
            print(f"  {key:16s} changed on {changed_share(window, key) * 100:5.1f}% of consecutive samples")
    if live.error or board.poll() is not None or stock.poll() is not None:
        print(f"a side stopped: {live.error or 'process ended'}; the board's log ends:",
              file=sys.stderr)
        print("".join(open(os.path.join(data, "board.log")).readlines()[-15:]), file=sys.stderr)
        sys.exit(1)
    if len(window) < elapsed * 0.8 or n_polls < elapsed * 0.8:
        print("too few samples or answers in the window", file=sys.stderr)
        sys.exit(1)
finally:
    cleanup()
PY

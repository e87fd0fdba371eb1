#!/usr/bin/env bash
# Backend-to-page channel throughput in the real webview: terminal-like output (random bytes in
# 2 KiB and 64 KiB records, in the bridge's compact wire form, base64 under its marker) streamed by
# the end-to-end executable (tarnwick-e2e: the app plus the stream command) under --automation to
# a page-side receiver that parses every batch and decodes every payload to a Uint8Array as the
# page's delivery code does, under Xvfb and WebKitWebDriver.
# Each record size goes in the compact form and, in the same run, as arrays of numbers (how the
# bridge carried bytes before it had a compact form); the four streams take turns, five runs each.
# Prints BENCH rows (see bench_report.py): MB/s of raw bytes in the compact form against the 30 MB/s
# target, and against the number arrays (target 3x on 64 KiB records), medians of the runs, with
# the peak memory growth of the app and its web process and a breakdown of where the time went.
#   bash bench/webview_bench.sh <build dir> [MiB per stream] [runs]
set -euo pipefail
BUILD_DIR="${1:-build}"
MIB="${2:-64}"
RUNS="${3:-5}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
exec python3 - "$ROOT" "$(realpath "$BUILD_DIR")/tarnwick-e2e" "$MIB" "$RUNS" <<'PY'
import json, os, sys, threading, time
root, binary, mib, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
sys.path.insert(0, os.path.join(root, "bench"))
import e2e  # noqa: E402
from bench_report import load_average, median, report, spread  # noqa: E402

RECEIVER_JS = """
const tap = {records: 0, bytes: 0, batches: 0, parseMs: 0, first: 0, last: 0};
window.__bench = tap;
const decode = Uint8Array.fromBase64 ? (text) => Uint8Array.fromBase64(text) : (text) => {
  const binary = atob(text), out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
};
Object.defineProperty(window, "__TARNWICK_IPC__", {configurable: true, value: {deliver(batch) {
  const start = performance.now();
  const entries = JSON.parse(batch);
  for (const e of entries) {
    if (e.k !== "c") continue;
    const wire = e.msg.data;
    const data = Array.isArray(wire) ? Uint8Array.from(wire) : decode(wire.__bytes);
    tap.records += 1;
    tap.bytes += data.length;
  }
  const end = performance.now();
  tap.parseMs += end - start;
  tap.batches += 1;
  tap.last = end;
}}});
return true;
"""

START_JS = """
const [id, count, size, form, done] = arguments;
window.__bench.start = performance.now();
window.webkit.messageHandlers.tarnwick.postMessage(JSON.stringify(
  {cmd: "plugin:automation|stream", args: {onEvent: {__channel: id}, count, bytes: size, form}}))
  .then((reply) => { window.__bench.reply = JSON.parse(reply); });
done(true);
"""


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def process_tree(pid):
    out = [pid]
    for child in e2e.children_of(pid):
        out += process_tree(child)
    return out


class Sampler:
    """Samples the resident memory of the app and its WebKit processes (summed, and the app's own)."""

    def __init__(self, pids):
        self.pids = pids
        self.samples = []
        self.app_samples = []
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            each = [rss_kib(p) for p in self.pids]
            self.samples.append(sum(each))
            self.app_samples.append(each[0])
            time.sleep(0.1)

    def stop(self):
        self.running = False
        self.thread.join()


def run_size(app, pids, size, form, channel):
    count = (mib << 20) // size
    app.execute(RECEIVER_JS)
    base = sum(rss_kib(p) for p in pids)
    app_base = rss_kib(pids[0])
    sampler = Sampler(pids)
    app.session.execute_async(START_JS, channel, count, size, form)
    e2e.wait_until(lambda: app.execute("return window.__bench.records") >= count, "all records", 900)
    e2e.wait_until(lambda: app.execute("return window.__bench.reply || null"), "the stream reply", 60)
    sampler.stop()
    tap = app.execute("return window.__bench")
    seconds = (tap["last"] - tap["start"]) / 1000.0
    mbps = tap["bytes"] / seconds / 1e6
    samples = sampler.samples
    n = len(samples)
    # Flat memory: what the processes hold at the end against what they held once warmed up.
    warm = samples[n // 5: max(n // 5 + 1, 3 * n // 10)]
    tail = samples[max(0, n - max(1, n // 10)):]
    return {
        "size": size, "form": form, "count": count, "mbps": mbps, "seconds": seconds,
        "peak_mib": (max(sampler.samples) - base) / 1024.0,
        "app_peak_mib": (max(sampler.app_samples) - app_base) / 1024.0,
        "growth_mib": (sum(tail) / len(tail) - sum(warm) / len(warm)) / 1024.0,
        "batches": tap["batches"], "page_parse_s": tap["parseMs"] / 1000.0,
        "producer_s": tap["reply"]["ok"]["producerMs"] / 1000.0,
    }


xvfb = e2e.Xvfb()
app = None
load = load_average()
cases = [(size, form) for size in (2048, 65536) for form in ("numbers", "compact")]
results = {case: [] for case in cases}
try:
    app = e2e.App(binary, xvfb.display, keep_logs=False)
    # The web and network processes are children of the app.
    pids = [p for pid in app.app_pids for p in process_tree(pid)]
    for run in range(runs):
        for i, case in enumerate(cases):
            results[case].append(run_size(app, pids, case[0], case[1], 700 + run * len(cases) + i))
finally:
    if app:
        app.close(False)
    xvfb.stop()


def middle(case, key):
    return median([r[key] for r in results[case]])


for size in (2048, 65536):
    compact, numbers = (size, "compact"), (size, "numbers")
    rates = [r["mbps"] for r in results[compact]]
    number_rates = [r["mbps"] for r in results[numbers]]
    first = results[compact][0]
    label = f"webview channel, {size // 1024} KiB records"
    note = (f"medians of {runs} runs, the four streams in turn: {spread(rates)} MB/s; {first['count']} records, "
            f"{middle(compact, 'batches'):.0f} batches, time: producer {middle(compact, 'producer_s'):.2f}s, page parse "
            f"{middle(compact, 'page_parse_s'):.2f}s of {middle(compact, 'seconds'):.2f}s; memory over idle: peak "
            f"+{middle(compact, 'peak_mib'):.0f} MiB (the app's own +{middle(compact, 'app_peak_mib'):.0f} MiB, the rest "
            f"the page's heap), end vs warmed-up {middle(compact, 'growth_mib'):+.0f} MiB")
    report(f"{label}, compact bytes", median(rates), "MB/s", None, "target 30 MB/s; " + note,
           target=("figure>=", 30.0), load_at_start=load)
    report(f"{label}, compact vs number arrays", median(rates), "MB/s", median(number_rates),
           f"baseline: the same stream with its bytes as arrays of numbers ({spread(number_rates)} MB/s), in turn",
           target=("ratio>=", 3.0 if size == 65536 else 1.0), load_at_start=load)
PY

"""Runs the window app's benchmarks in the real web view (inside xvfb-run and
dbus-run-session) and prints the figures.

usage: run_bench.py BUNDLE [RUNS]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

bundle = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
loads, rtts, rates = [], [], []

# A desktop session already runs the accessibility bus.  The bench's fresh
# D-Bus session would otherwise start it by activation inside the first run's
# start-up (the web process launch waits for its address), which measures
# that daemon's start rather than the app's.
subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                "--method", "org.a11y.Bus.GetAddress"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
               check=False)
for run in range(runs):
    with tempfile.TemporaryDirectory(prefix="kivo-bench-") as work:
        results = os.path.join(work, "results.jsonl")
        env = dict(os.environ, KIVO_BENCH_RESULTS=results, HOME=work, XDG_CONFIG_HOME=os.path.join(work, "config"))
        started = time.time()
        app = subprocess.Popen([os.path.join(bundle, "Contents", "MacOS", "KivoPortable"), "--qa-mode"], env=env,
                               stderr=subprocess.DEVNULL)
        entries = {}
        deadline = time.monotonic() + 180
        while "done" not in entries and time.monotonic() < deadline and app.poll() is None:
            time.sleep(0.2)
            try:
                with open(results, encoding="utf-8") as f:
                    entries = {e["name"]: e for e in map(json.loads, f)}
            except FileNotFoundError:
                pass
        app.terminate()
        app.wait()
        if "done" not in entries:
            sys.exit("benchmark run %d did not finish" % run)
        load_ms = entries["load"]["epochMs"] - started * 1000
        loads.append(load_ms)
        rtts.append(entries["rtt"])
        rates.append(entries["throughput"]["perSecond"])
        print("run %d: start to load event %.0f ms; round trip median %.3f ms, p90 %.3f ms, mean %.3f ms; "
              "%d requests with 100 in flight: %.0f requests/s" % (
                  run + 1, load_ms, entries["rtt"]["medianMs"], entries["rtt"]["p90Ms"], entries["rtt"]["meanMs"],
                  entries["throughput"]["total"], entries["throughput"]["perSecond"]), flush=True)

print("median of %d runs: start to load event %.0f ms (target < 1000); round trip median %.3f ms (target < 1); "
      "sustained %.0f requests/s (target >= 20000)" % (
          runs, statistics.median(loads), statistics.median(r["medianMs"] for r in rtts), statistics.median(rates)))

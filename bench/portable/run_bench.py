"""Runs the window app's benchmark in the real web view beside its floor, the
bare WebKitGTK program (portable_anchor), and prints every figure as a ratio
to that floor.  Runs inside xvfb-run and dbus-run-session.

usage: run_bench.py APP_BUNDLE ANCHOR PAGE_FOLDER [ROUNDS]

A third program is the anchor through the app's worker and web process
extension (anchor.cpp): the floor of the app's design.  The goals are on the
ratios to the bare anchor; the second table shows how much of what the app
takes beyond it is the design's and how much the app's own code.

Each round runs the programs once, one after the other, the order reversed
every round so that a drift of the machine's load falls on all alike.  The
figures are the medians over the rounds, with their ranges; "ratio" is app
median / anchor median, "paired" the median and range of the ratios within
each round (the two runs of a round ran seconds apart, under the same load).
The machine's load average is printed before and after, since the machine may
be shared.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

bundle, anchor, page = sys.argv[1:4]
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 7

# (key, label, unit, goal): a goal "<= x" or ">= x" on the ratio to the anchor.
FIGURES = [
    ("load", "start to load event", "ms", ("<=", 0.9)),
    ("rtt", "round trip, median", "ms", ("<=", 1.3)),
    ("rttMean", "round trip, mean", "ms", None),
    ("rttP90", "round trip, p90", "ms", None),
    ("rate", "requests/s, 100 in flight", "/s", (">=", 1.0)),
]


def run(argv, label):
    # The web content's processes may still be writing their caches as they end.
    with tempfile.TemporaryDirectory(prefix="kivo-bench-", ignore_cleanup_errors=True) as work:
        results = os.path.join(work, "results.jsonl")
        env = dict(os.environ, KIVO_BENCH_RESULTS=results, HOME=work, XDG_CONFIG_HOME=os.path.join(work, "config"))
        started = time.time()
        process = subprocess.Popen(argv, env=env, stderr=subprocess.DEVNULL)
        entries = {}
        deadline = time.monotonic() + 180
        while "done" not in entries and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.1)
            try:
                with open(results, encoding="utf-8") as f:
                    entries = {e["name"]: e for e in map(json.loads, f)}
            except (FileNotFoundError, ValueError):
                pass
        process.terminate()
        process.wait()
        if "done" not in entries:
            sys.exit("%s: the benchmark page did not finish" % label)
        return {
            "load": entries["load"]["epochMs"] - started * 1000,
            "rtt": entries["rtt"]["medianMs"],
            "rttMean": entries["rtt"]["meanMs"],
            "rttP90": entries["rtt"]["p90Ms"],
            "rate": entries["throughput"]["perSecond"],
        }


def line(label, figures):
    return "%-6s load %4.0f ms  round trip median %.3f ms (mean %.3f, p90 %.3f)  %6.0f requests/s" % (
        label, figures["load"], figures["rtt"], figures["rttMean"], figures["rttP90"], figures["rate"])


# A desktop session already runs the accessibility bus.  The bench's fresh
# D-Bus session would otherwise start it by activation inside the first run's
# start-up (the web process launch waits for its address), which measures
# that daemon's start rather than the program's.
subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                "--method", "org.a11y.Bus.GetAddress"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
               check=False)

# The extension folder is read by the web process, which runs elsewhere: paths are made whole.
contents = os.path.join(os.path.abspath(bundle), "Contents")
programs = {
    "anchor": [anchor, page],
    "app": [os.path.join(contents, "MacOS", "KivoPortable"), "--qa-mode"],
    "hop": [anchor, page, os.path.join(contents, "Resources", "runtime", "bin", "python3.13"),
            os.path.join(contents, "Resources", "kivo.py"), os.path.join(contents, "PlugIns")],
}
NAMES = ("anchor", "app", "hop")
load_before = os.getloadavg()
# One warm-up run of each, not counted: the first start after a build reads
# WebKit's libraries from disk.
for name in NAMES:
    run(programs[name], name)
measured = {name: [] for name in NAMES}
for round_number in range(rounds):
    order = NAMES if round_number % 2 == 0 else NAMES[::-1]
    for name in order:
        figures = run(programs[name], name)
        measured[name].append(figures)
        print("round %d %s" % (round_number + 1, line(name, figures)), flush=True)
load_after = os.getloadavg()

print()
print("%d rounds; load average before %.2f %.2f %.2f, after %.2f %.2f %.2f (%d CPUs)" % (
    rounds, *load_before, *load_after, os.cpu_count()))


def table(floor, with_goals):
    print("%-30s %22s %22s %7s %19s  %s" % ("figure", floor + " median [range]", "app median [range]", "ratio",
                                           "paired [range]", "goal (on the ratio)" if with_goals else ""))
    for key, label, unit, goal in FIGURES:
        a = [m[key] for m in measured[floor]]
        b = [m[key] for m in measured["app"]]
        digits = 0 if unit != "ms" or key == "load" else 3

        def cell(values):
            return "%.*f [%.*f-%.*f]" % (digits, statistics.median(values), digits, min(values), digits, max(values))
        ratio = statistics.median(b) / statistics.median(a)
        paired = [y / x for x, y in zip(a, b)]
        verdict = ""
        if goal and with_goals:
            sign, limit = goal
            ok = ratio <= limit if sign == "<=" else ratio >= limit
            verdict = "%s %.2fx %s" % (sign, limit, "met" if ok else "MISSED")
        print("%-30s %22s %22s %6.2fx %6.2fx [%.2f-%.2f]  %s" % (label + " (" + unit + ")", cell(a), cell(b), ratio,
                                                                statistics.median(paired), min(paired), max(paired),
                                                                verdict))


table("anchor", True)
print()
print("The same figures against the anchor through the worker and the extension (\"hop\"):")
table("hop", False)

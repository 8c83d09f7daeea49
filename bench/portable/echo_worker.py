"""Echo worker for the window app's benchmarks: answers every request with its
payload and writes what the page reports to KIVO_BENCH_RESULTS."""
import json
import os
import sys

out = sys.stdout
results = os.environ["KIVO_BENCH_RESULTS"]
for line in sys.stdin:
    request_id, action, payload = line.rstrip("\n").split("\t", 2)
    if request_id == "0":
        out.write("0\tclose\n")
    elif action == "report":
        with open(results, "a", encoding="utf-8") as f:
            f.write(payload + "\n")
        out.write(request_id + "\tok\n")
    else:
        out.write(request_id + "\t" + payload + "\n")
    out.flush()

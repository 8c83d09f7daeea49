"""Worker for the service's browser test: records each "report" from the page as a JSON
line in the file named by KIVO_TEST_RESULTS, answers every other request with "{}", and
lets the app close whenever it asks."""
import os
import sys

results = os.environ["KIVO_TEST_RESULTS"]
for raw in sys.stdin.buffer:
    line = raw.decode("utf-8").rstrip("\n")
    parts = line.split("\t", 2)
    if len(parts) != 3:
        continue
    request_id, action, payload = parts
    if request_id == "0":
        sys.stdout.write("0\tclose\n")
    else:
        if action == "report":
            with open(results, "a", encoding="utf-8") as f:
                f.write(payload + "\n")
        sys.stdout.write(f"{request_id}\t{{}}\n")
    sys.stdout.flush()

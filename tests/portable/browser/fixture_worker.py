"""Worker for the browser tests.

Besides answering, it records what the test page reports (and each quit
question) as JSON lines in the file named by KIVO_TEST_RESULTS.
"""
import json
import os
import sys

out = sys.stdout.buffer
results = os.environ["KIVO_TEST_RESULTS"]
scenario = os.environ.get("KIVO_TEST_SCENARIO", "main")
kind = scenario.split("|")[0]
quit_questions = 0


def record(entry):
    with open(results, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def answer(request_id, payload):
    data = payload if isinstance(payload, bytes) else payload.encode("utf-8")
    out.write(request_id.encode() + b"\t" + data + b"\n")
    out.flush()


def pieces(line):
    # The app's own split: empty pieces are skipped, the third keeps its TABs.
    taken, rest = [], line
    while len(taken) < 2 and rest:
        head, sep, tail = rest.partition("\t")
        if head:
            taken.append(head)
        rest = tail if sep else ""
    return taken + ([rest] if len(taken) == 2 and rest else [])


for raw in sys.stdin.buffer:
    line = raw.decode("utf-8").rstrip("\n")
    parts = pieces(line)
    if len(parts) != 3:
        continue
    request_id, action, payload = parts
    if request_id == "0":
        quit_questions += 1
        record({"name": "quit-asked", "count": quit_questions})
        answer("0", "busy" if kind == "main" and quit_questions == 1 else "close")
    elif action == "scenario":
        answer(request_id, scenario)
    elif action == "echo":
        answer(request_id, payload)
    elif action == "raw":
        answer(request_id, json.dumps(line))
    elif action == "report":
        record(json.loads(payload))
        answer(request_id, "ok")
    elif action == "hold":
        pass  # never answered
    elif action == "flood":
        junk = b"".join(b"%d\tnot pending\nno tab here\n" % (10**12 + i) for i in range(int(payload)))
        out.write(junk)
        answer(request_id, "flooded")
    elif action == "big":
        answer(request_id, b"y" * int(payload))
    elif action == "badutf8":
        answer(request_id, b"\xff\xfe ok")
    elif action == "endless":
        block = b"y" * 65536
        try:
            while True:  # one line that never ends, until the app stops reading
                out.write(block)
        except BrokenPipeError:
            os._exit(0)
    elif action == "die":
        out.write(request_id.encode() + b"\thalf a line")
        out.flush()
        os._exit(0)
    else:
        answer(request_id, "unknown " + action)

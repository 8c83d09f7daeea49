"""A small worker for KivoPortable.

It reads one request per line on standard input ("id<TAB>action<TAB>payload")
and answers each on standard output as "id<TAB>answer".  Id 0 is the app
asking whether it may close: the worker refuses while it still has work and
allows it otherwise.  It exits when its input ends.
"""
import json
import os
import sys
import threading

lock = threading.Lock()
working = set()


def answer(request_id, text):
    with lock:
        sys.stdout.write(f"{request_id}\t{text}\n")
        sys.stdout.flush()


def later(request_id, seconds, text):
    def run():
        threading.Event().wait(seconds)
        with lock:
            working.discard(request_id)
        answer(request_id, text)

    with lock:
        working.add(request_id)
    threading.Thread(target=run, daemon=True).start()


def handle(request_id, action, payload):
    if action == "echo":
        answer(request_id, payload)
    elif action == "hello":
        answer(request_id, json.dumps({"message": "안녕하세요, 작업실이에요.", "python": sys.version.split()[0]}))
    elif action == "where":
        answer(request_id, json.dumps({"worker": os.path.abspath(__file__), "home": os.getcwd()}))
    elif action == "work":
        # Pretend to work for a few seconds; the app may not close meanwhile.
        seconds = min(max(float(json.loads(payload).get("seconds", 3)), 0), 60)
        later(request_id, seconds, json.dumps({"done": True}))
    elif action in ("choose-project", "choose-draft-folder"):
        answer(request_id, json.dumps({"chosen": json.loads(payload).get("path", "")}))
    else:
        answer(request_id, json.dumps({"error": f"모르는 요청이에요: {action}"}))


def main():
    for raw in sys.stdin:
        line = raw.rstrip("\n")
        parts = line.split("\t", 2)
        if len(parts) != 3:
            continue
        request_id, action, payload = parts
        if request_id == "0":
            with lock:
                busy = bool(working)
            answer("0", "busy" if busy else "close")
            continue
        try:
            handle(request_id, action, payload)
        except (ValueError, AttributeError, TypeError) as error:
            answer(request_id, json.dumps({"error": str(error)}))


if __name__ == "__main__":
    main()

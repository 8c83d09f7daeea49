"""Runs KivoPortable with the service test page in QA mode (inside xvfb-run and
dbus-run-session) and checks what the page reported.  usage: run_service_page.py BUNDLE

Only the app started here is stopped here."""
import json
import os
import subprocess
import sys
import tempfile
import time
import shutil

bundle = sys.argv[1]
work = tempfile.mkdtemp(prefix="kivo-service-page-")
results = os.path.join(work, "results")
config = os.path.join(work, "config")
os.makedirs(config)
env = dict(os.environ, KIVO_TEST_RESULTS=results, XDG_CONFIG_HOME=config)
app = subprocess.Popen([os.path.join(bundle, "Contents/MacOS/KivoPortable"), "--qa-mode"], env=env)
failures = []


def reports():
    try:
        with open(results, encoding="utf-8") as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


try:
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline and not any(r["name"] in ("done", "page failed") for r in reports()):
        if app.poll() is not None:
            break
        time.sleep(0.1)
    got = reports()
    for r in got:
        print(("ok   " if r["ok"] else "FAIL ") + r["name"] + ("" if r["ok"] else " " + json.dumps(r["detail"], ensure_ascii=False)), flush=True)
        if not r["ok"]:
            failures.append(r["name"])
    if not any(r["name"] == "done" for r in got):
        failures.append("the page did not finish")
    # QA mode keeps the user's folder untouched.
    if os.listdir(config):
        failures.append("files written to the config folder: " + ", ".join(os.listdir(config)))
finally:
    subprocess.run(["gdbus", "call", "--session", "--dest", "studio.ombrel.kivoportable", "--object-path",
                    "/studio/ombrel/kivoportable", "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
    try:
        app.wait(timeout=15)
    except subprocess.TimeoutExpired:
        app.kill()
        app.wait()
        failures.append("the app did not quit")
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print("failed: " + "; ".join(failures))
    sys.exit(1)
print("all service page checks passed")

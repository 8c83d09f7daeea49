"""Drives one browser test of KivoPortable; runs inside xvfb-run and dbus-run-session.

usage: run_browser_test.py BUNDLE DESKTOP_HELPER SCENARIO

The app under test is a copy of BUNDLE (a bundle with the test page and the
fixture worker).  Its default browser and file manager are stand-ins that
record what they are asked to open; the clipboard is read from the display.
Only processes started here are stopped here.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

bundle_src, helper, scenario = sys.argv[1:4]
APP_ID = "studio.ombrel.kivoportable"
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return predicate()


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [line.rstrip("\n") for line in f]
    except FileNotFoundError:
        return []


def results(path):
    return [json.loads(line) for line in read_lines(path)]


def clipboard():
    run = subprocess.run([helper, "clipboard"], capture_output=True, text=True, timeout=10)
    return run.stdout


work = tempfile.mkdtemp(prefix="kivo-browser-")
started = []
try:
    app = os.path.join(work, "KivoTest.app")
    shutil.copytree(bundle_src, app, symlinks=True)
    resources = os.path.join(app, "Contents", "Resources")
    kivo = os.path.join(resources, "Kivo")
    with open(os.path.join(resources, "secret.txt"), "w") as f:
        f.write("outside the page folder\n")
    os.symlink(os.path.join(resources, "secret.txt"), os.path.join(kivo, "out.txt"))
    os.symlink("index.html", os.path.join(kivo, "alias.txt"))
    os.makedirs(os.path.join(kivo, "sub"))
    os.mkfifo(os.path.join(kivo, "pipe.txt"))  # refused at once, not waited on
    os.symlink("/dev/zero", os.path.join(kivo, "zero.txt"))
    if scenario == "no-worker":
        os.remove(os.path.join(resources, "runtime", "bin", "python3.13"))

    home = os.path.join(work, "home")
    config = os.path.join(home, ".config")
    data = os.path.join(home, ".local", "share")
    apps = os.path.join(data, "applications")
    os.makedirs(config)
    os.makedirs(apps)
    browser_log = os.path.join(work, "browser.log")
    folder_log = os.path.join(work, "folders.log")
    manager_log = os.path.join(work, "file-manager.log")
    for name, log in (("test-browser", browser_log), ("test-folders", folder_log)):
        with open(os.path.join(apps, name + ".desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=%s\nExec=sh -c 'echo \"$1\" >> %s' sh %%u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;\n" % (name, log))
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
                "x-scheme-handler/https=test-browser.desktop\ninode/directory=test-folders.desktop\n")

    reveal_file = os.path.join(work, "reveal me.txt")
    open(reveal_file, "w").close()
    results_file = os.path.join(work, "results.jsonl")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=config, XDG_DATA_HOME=data,
               KIVO_TEST_RESULTS=results_file, KIVO_TEST_SCENARIO=scenario + "|" + reveal_file,
               GIO_USE_VFS="local")
    env.pop("XDG_DATA_DIRS", None)

    if scenario != "qa":  # the qa run has no file manager: the reveal falls back to opening the folder
        manager = subprocess.Popen([helper, "file-manager", manager_log], stdout=subprocess.PIPE, text=True, env=env)
        started.append(manager)
        check(manager.stdout.readline().strip() == "ready", "stand-in file manager on the session bus")

    arguments = [os.path.join(app, "Contents", "MacOS", "KivoPortable")] + (["--qa-mode"] if scenario == "qa" else [])

    def start_app():
        process = subprocess.Popen(arguments, env=env, stderr=subprocess.DEVNULL)
        started.append(process)
        return process

    kivo_app = start_app()

    def quit_via_menu_action(action="quit"):
        subprocess.run([helper, "activate", APP_ID, action], env=env, timeout=10)

    if scenario == "main":
        done = wait_for(lambda: any(r.get("name") == "done" for r in results(results_file)), 90)
        check(bool(done), "the test page ran to its end")
        entries = results(results_file)
        for entry in entries:
            if entry.get("name") not in ("quit-asked", "clip"):
                check(entry.get("ok"), "page: %s %s" % (entry["name"], "" if entry.get("ok") else entry.get("detail")))
        check(sum(1 for e in entries if e.get("name") == "start") == 1, "the reload of the index page was cancelled")
        clip = next((e["detail"] for e in entries if e.get("name") == "clip"), None)
        check(clip is not None and wait_for(lambda: clipboard() == clip, 5), "copyCode reached the display clipboard")
        browser = wait_for(lambda: read_lines(browser_log) if len(read_lines(browser_log)) >= 2 else None, 5) or []
        check(sorted(browser) == ["https://example.com/caps", "https://example.com/kivo-link"],
              "http(s) links went to the default browser only: %s" % browser)
        revealed = wait_for(lambda: read_lines(manager_log), 5)
        expected_uri = "file://" + reveal_file.replace(" ", "%20")
        check(revealed == ["ShowItems " + expected_uri], "the reveal link selected the file: %s" % revealed)
        check(read_lines(folder_log) == [], "no folder was opened")

        quit_via_menu_action()
        asked = wait_for(lambda: [e for e in results(results_file) if e.get("name") == "quit-asked"], 10)
        time.sleep(1)
        check(len(asked) == 1 and kivo_app.poll() is None, "the worker refused the first quit; the app stays")
        quit_via_menu_action("close")  # the window's close item asks the same question
        try:
            rc = kivo_app.wait(15)
        except subprocess.TimeoutExpired:
            rc = None
        asked = [e for e in results(results_file) if e.get("name") == "quit-asked"]
        check(rc == 0 and len(asked) == 2, "the second quit was allowed and the app ended (rc %s)" % rc)
        check(os.path.exists(os.path.join(config, "studio.ombrel.kivodesk", "OmbrelPortable.window.json")),
              "the window size was kept under OmbrelPortable")

    elif scenario in ("ending", "endless"):
        def summary():
            text = clipboard()
            try:
                return json.loads(text)
            except ValueError:
                return None
        got = wait_for(summary, 60)
        check(bool(got) and got.get("ok"), "pending requests failed with the disconnect text: %s" % got)
        time.sleep(0.5)
        check(kivo_app.poll() is None, "the app waits on its failure alert")
        if scenario == "endless":
            with open("/proc/%d/status" % kivo_app.pid) as f:
                rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
            check(rss < 1 << 20, "the endless line did not grow the app: %d MiB resident" % (rss >> 10))

    elif scenario == "qa":
        done = wait_for(lambda: any(r.get("name") == "done" for r in results(results_file)), 60)
        check(bool(done), "the test page ran to its end")
        for entry in results(results_file):
            if entry.get("name") != "quit-asked":
                check(entry.get("ok"), "page: %s %s" % (entry["name"], entry.get("detail")))
        check(clipboard() != "qa clip", "under --qa-mode the display clipboard is left alone")
        opened = wait_for(lambda: read_lines(folder_log), 5)
        check(opened in (["file://" + work], [work]), "without a file manager the reveal opened the folder: %s" % opened)
        quit_via_menu_action()
        try:
            rc = kivo_app.wait(15)
        except subprocess.TimeoutExpired:
            rc = None
        check(rc == 0, "the quit was allowed at once (rc %s)" % rc)
        check(not os.path.exists(os.path.join(config, "studio.ombrel.kivodesk", "OmbrelPortable.window.json")),
              "no window size is kept under --qa-mode")
    elif scenario == "no-worker":
        time.sleep(3)
        check(kivo_app.poll() is None, "the app waits on its failure alert")
        children = subprocess.run(["ps", "-o", "comm=", "--ppid", str(kivo_app.pid)], capture_output=True,
                                  text=True).stdout.split()
        check(not any(c.startswith("WebKit") for c in children), "no web view was made: %s" % children)
        check(not os.path.exists(results_file), "no page ran")
    elif scenario.startswith("size-"):
        # The content size and the size kept between runs are the web view's,
        # on a screen of this size (no window manager: the work area is the screen).
        width, height = map(int, scenario[len("size-"):].split("x"))
        size_file = os.path.join(config, "studio.ombrel.kivodesk", "OmbrelPortable.window.json")
        # A FIFO or a link to /dev/zero as the stored size is passed over at
        # once (the window shows at its first size) and replaced when the app ends.
        default = {"width": min(width, 1320), "height": min(height - 34, 820)}
        for stored, expected in ((None, default), ("fifo", default), ("zero", default),
                                 ({"width": 900, "height": 700}, {"width": 900, "height": 700})):
            if stored:
                os.remove(size_file)
                if stored == "fifo":
                    os.mkfifo(size_file)
                elif stored == "zero":
                    os.symlink("/dev/zero", size_file)
                else:
                    with open(size_file, "w") as f:
                        json.dump(stored, f)
                os.remove(results_file)
                kivo_app = start_app()
            wait_for(lambda: any(r.get("name") == "done" for r in results(results_file)), 60)
            shown = next((r["detail"] for r in results(results_file) if r.get("name") == "size"), None)
            check(shown == expected, "stored %s: the web view is %s, expected %s" % (stored, shown, expected))
            quit_via_menu_action()
            try:
                rc = kivo_app.wait(15)
            except subprocess.TimeoutExpired:
                rc = None
            try:
                with open(size_file) as f:
                    kept = json.load(f)
            except (OSError, ValueError):
                kept = None
            check(rc == 0 and kept == expected, "the app ended (rc %s) and kept the web view's size: %s" % (rc, kept))
    else:
        check(False, "unknown scenario " + scenario)
finally:
    for process in started:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    shutil.rmtree(work, ignore_errors=True)

print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)

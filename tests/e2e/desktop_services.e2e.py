#!/usr/bin/python3
"""The desktop program's services in a throw-away session (run through tests/support/desktop-session):

  tray      (--display) the tray icon read over dbusmenu from a fake StatusNotifierWatcher: its entries, the
            speed limiter, the menu bar's actions, German after set_ui_language with a test table, the tooltip
            with a running download, Japanese from the embedded table, the clipboard monitor with xclip, a jorv:
            link opened by the desktop, --add with --name, launch at login applied again on a settings change, a
            completed download's notification titled in German, and "Exit Jorv";
  keyring   (--display --keyring) a proxy password saved through the program lands in gnome-keyring and not
            in the stored settings, and is used by the download after a restart;
  headless  the clipboard monitor of `jorv --headless --http-bridge` on its virtual clipboard;
  language  (--display) with LANGUAGE=ja over an English locale and the built-in pages: the tray menu stays
            Japanese once the main window has drawn, a completion window's page and a notification are
            Japanese; pictures of the two windows in OUT_DIR.

desktop_services.e2e.py JORV PAGE_DIR tray|keyring|headless|language [OUT_DIR]"""
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import desktop_test  # noqa: E402
from desktop_test import Bridge, Session, page_with, read_kv, serve_files, start_tinyproxy, until, windows  # noqa: E402

JORV, PAGE, PHASE = sys.argv[1:4]
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
session = Session(PHASE)
tmp, env, data_dir, downloads = session.tmp, session.env, session.data_dir, session.downloads
OUT = sys.argv[4] if len(sys.argv) > 4 else os.path.join(tmp, "screenshots")
os.makedirs(downloads, exist_ok=True)
procs = []

payload = os.urandom(1 << 20)
served = {name: payload for name in ("file.bin", "present.zip", "archive.zip", "linked.zip", "again.zip", "noted.bin")}
served["slow/big.bin"] = os.urandom(4 << 20)
nginx, port = serve_files(tmp, served, "location /slow/ { limit_rate 32k; }")
procs.append(nginx)
base = f"http://127.0.0.1:{port}"


def pages(steps):
    """The scripted test page with these steps, in a folder of its own."""
    return page_with(PAGE, os.path.join(tmp, f"pages-{len(os.listdir(tmp))}"), {"steps": steps})


def titled(prefix):
    return next((w for w in windows() if w[1].startswith(prefix)), None)


def settings():
    text = read_kv(data_dir, "settings")
    return json.loads(text) if text else {}


def found(name):
    return desktop_test.found(env["HOME"], name)


def complete(name, size):
    return desktop_test.complete(env["HOME"], name, size)


def copy(text):
    """Puts the text on the display's clipboard (xclip stays as its owner until another takes it)."""
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text.encode(), check=True, env=env)


def ended(proc, within):
    try:
        return proc.wait(timeout=within)
    except subprocess.TimeoutExpired:
        return None


# ---- the tray over dbusmenu --------------------------------------------------------------------------------
def layout(bus, item):
    """The tray menu's entries: [(id, label, toggle state or None)], a separator as (id, "-", None)."""
    name, path = item
    props = bus.get_object(name, path).GetAll(
        "org.kde.StatusNotifierItem", dbus_interface="org.freedesktop.DBus.Properties")
    menu = bus.get_object(name, props["Menu"])
    _, (_, _, children) = menu.GetLayout(0, -1, [], dbus_interface="com.canonical.dbusmenu")
    out = []
    for child in children:
        cid, p, _ = child
        if p.get("visible", True) is False:
            continue
        if p.get("type") == "separator":
            out.append((int(cid), "-", None))
        else:
            state = int(p["toggle-state"]) if "toggle-type" in p else None
            out.append((int(cid), str(p.get("label", "")), state))
    return out


def click(bus, item, label):
    entry = next(e for e in layout(bus, item) if e[1] == label)
    name, path = item
    props = bus.get_object(name, path).GetAll(
        "org.kde.StatusNotifierItem", dbus_interface="org.freedesktop.DBus.Properties")
    import dbus

    bus.get_object(name, props["Menu"]).Event(entry[0], "clicked", dbus.Int32(0, variant_level=1),
                                              dbus.UInt32(0), dbus_interface="com.canonical.dbusmenu")


def tray_property(bus, item, prop):
    return str(bus.get_object(*item).Get("org.kde.StatusNotifierItem", prop,
                                         dbus_interface="org.freedesktop.DBus.Properties"))


def menubar(bus):
    """The exported menu bar: [(submenu title, [item labels])]."""
    menus = bus.get_object("com.jorv.app", "/com/jorv/app/menus/menubar")
    groups = {}

    def group(g):
        if g not in groups:
            for gid, mid, items in menus.Start([g], dbus_interface="org.gtk.Menus"):
                groups.setdefault(int(gid), {})[int(mid)] = items
        return groups[g]

    def labels(g, m):
        out = []
        for it in group(g)[m]:
            if ":section" in it:
                out += labels(int(it[":section"][0]), int(it[":section"][1]))
            elif "label" in it:
                out.append(str(it["label"]))
        return out

    bar = []
    for it in group(0)[0]:
        sub = it[":submenu"]
        bar.append((str(it["label"]), labels(int(sub[0]), int(sub[1]))))
    return bar


TRAY_EN = ["Show Jorv", "Add URL…", "Add Batch Download…", "-", "Start Main Queue", "Resume All",
           "Stop All Downloads", "Speed Limiter", "Grab Links from Clipboard", "-", "Scheduler…", "Options…",
           "Check for Updates…", "-", "Exit Jorv"]
GERMAN = {"Show Jorv": "Jorv anzeigen", "Speed Limiter": "Geschwindigkeitsbegrenzer", "Exit Jorv": "Jorv beenden",
          "Tasks": "Aufgaben", "Jorv — {n} active download(s)": "Jorv — {n} aktive Downloads",
          "Download complete": "Download abgeschlossen", "Queue finished": "Warteschlange beendet"}

# The shipped Japanese table, which the program embeds.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "frontend", "src", "locales",
                       "ja.json"), encoding="utf-8") as f:
    JAPANESE = json.load(f)


def tray_host(t):
    """The fake tray host and notification server on the session bus: (the host, the notifications' file)."""
    watcher = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "fake_status_watcher.py")],
                               stdout=subprocess.PIPE, text=True)
    procs.append(watcher)
    with t.subTest("the fake tray host is on the bus"):
        t.assertTrue(watcher.stdout.readline().startswith("ready"))
    notes = os.path.join(tmp, "notifications.jsonl")
    notifier = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "fake_notifications.py"), notes],
                                stdout=subprocess.PIPE, text=True)
    procs.append(notifier)
    with t.subTest("the notification server is on the bus"):
        t.assertTrue(notifier.stdout.readline().startswith("ready"))
    return watcher, notes


def noted_in(notes, body):
    """The first recorded notification whose body holds `body`, or None."""
    lines = open(notes).read().splitlines() if os.path.exists(notes) else []
    return next((n for n in map(json.loads, lines) if body in n["body"]), None)


def tray_phase(t):
    import dbus

    watcher, notes = tray_host(t)
    locales = os.path.join(tmp, "locales")
    os.makedirs(locales)
    with open(os.path.join(locales, "de.json"), "w") as f:
        json.dump(GERMAN, f, ensure_ascii=False)
    # An address on the clipboard before the program starts is never offered.
    copy(f"{base}/present.zip")
    folder = pages([{"call": "set_ui_language", "args": {"code": "de"}, "on": "menu-action"},
                    {"call": "set_ui_language", "args": {"code": "ja"}, "on": "menu-action", "nth": 2}])
    log = open(os.path.join(tmp, "jorv.log"), "w")
    jorv = subprocess.Popen([JORV, "--pages", folder, "--locales", locales], env=env, stdout=log,
                            stderr=subprocess.STDOUT)
    procs.append(jorv)
    bus = dbus.SessionBus()
    line = until("the tray icon to register", watcher.stdout.readline, timeout=30)
    _, name, path = line.split()
    item = (name, path)
    with t.subTest("the tray icon is jorv with the tooltip Jorv"):
        t.assertTrue(tray_property(bus, item, "Id") == "jorv" and tray_property(bus, item, "Title") == "Jorv")
    entries = layout(bus, item)
    with t.subTest(f"the tray menu's entries: {[e[1] for e in entries]}"):
        t.assertTrue([e[1] for e in entries] == TRAY_EN)
    marks = {e[1]: e[2] for e in entries if e[2] is not None}
    with t.subTest(f"the check marks follow the settings: {marks}"):
        t.assertTrue(marks == {"Speed Limiter": 0, "Grab Links from Clipboard": 1})
    bar = until("the menu bar on the bus", lambda: menubar(bus), timeout=10)
    with t.subTest(f"the menu bar: {bar}"):
        t.assertTrue([t for t, _ in bar] == ["Jorv", "Tasks", "Edit", "Downloads", "Window", "Help"])
    with t.subTest(f"the application submenu has no Hide or Show All: {dict(bar)['Jorv']}"):
        t.assertTrue(dict(bar)["Jorv"] == ["About Jorv", "Check for Updates…", "Settings…", "Quit Jorv"])

    # ---- the clipboard: the address there at start is not offered, a newly copied one is ---------------
    until("the main window", lambda: titled("Jorv"))
    time.sleep(3)  # several of the monitor's looks at the clipboard
    with t.subTest(f"the address on the clipboard at start is not offered: {windows()}"):
        t.assertTrue(titled("Jorv fileinfo-") is None)
    copy(f"{base}/archive.zip")
    info = until("File Info for the copied address", lambda: titled("Jorv fileinfo-"), show=windows)
    with t.subTest(f"the copied .zip address is offered: {info[1]}"):
        t.assertTrue(f" clipboard {base}/archive.zip" in info[1])
    copy("just some words, no address")
    time.sleep(2)
    copy("  " + f"{base}/again.zip" + "\n")
    until("File Info for the trimmed address", lambda: titled("Jorv fileinfo-") and any(
        f"{base}/again.zip" in w[1] for w in windows()), show=windows)
    with t.subTest("a text that is no address is not offered"):
        t.assertTrue(not any("words" in w[1] for w in windows()))

    # ---- a jorv: link opened by the desktop reaches the running program --------------------------------
    until("the jorv: handler", lambda: subprocess.run(
        ["xdg-mime", "query", "default", "x-scheme-handler/jorv"], env=env, capture_output=True,
        text=True).stdout.strip() == "com.jorv.app.desktop", timeout=15)
    link = "jorv://add?url=" + urllib.parse.quote(f"{base}/linked.zip", safe="") + "&referrer=" + \
        urllib.parse.quote(f"{base}/page.html", safe="")
    subprocess.run(["gio", "open", link], env=env, timeout=60)
    info = until("File Info for the deep link", lambda: next(
        (w for w in windows() if f"{base}/linked.zip" in w[1]), None), show=windows)
    with t.subTest(f"the jorv: link opens File Info: {info[1]}"):
        t.assertTrue(" cli " in info[1] or " deeplink " in info[1])

    # ---- --add URL --name N: the name is the download's ------------------------------------------------
    added = subprocess.run([JORV, "--add", f"{base}/file.bin", "--name", "renamed.bin", "--silent"], env=env,
                           timeout=60)
    with t.subTest("a second launch with --add --name hands over"):
        t.assertTrue(added.returncode == 0)
    until("the renamed download", lambda: complete("renamed.bin", len(payload)), timeout=20)
    with t.subTest("--name names the downloaded file"):
        t.assertTrue(found("file.bin") is None)

    # ---- the speed limiter, from the tray and from the menu bar ----------------------------------------
    # The finished download's window opens meanwhile; the toggles come once it has drawn.
    program_log = os.path.join(tmp, "jorv.log")
    shown = re.compile(r"window complete-\d+( ready, shown|: the page did not report ready)")
    until("the completion window", lambda: shown.search(open(program_log).read()), timeout=30)
    # A settings change puts a removed start-at-login entry back; one the user turned off stays as it is.
    autostart = os.path.join(env["XDG_CONFIG_HOME"], "autostart", "com.jorv.app.desktop")
    until("the start-at-login entry", lambda: os.path.exists(autostart), timeout=10)
    os.remove(autostart)
    click(bus, item, "Speed Limiter")
    until("speedLimitEnabled on", lambda: settings().get("speedLimitEnabled") is True, timeout=10)
    until("the tray's mark on", lambda: dict((e[1], e[2]) for e in layout(bus, item))["Speed Limiter"] == 1,
          timeout=10)
    until("the start-at-login entry back after the settings change", lambda: os.path.exists(autostart), timeout=10)
    turned_off = "[Desktop Entry]\nType=Application\nName=Jorv\nExec=jorv --background\nHidden=true\n"
    with open(autostart, "w") as f:
        f.write(turned_off)
    actions = bus.get_object("com.jorv.app", "/com/jorv/app")
    actions.Activate("menu", dbus.Array([dbus.String("speed-limiter-toggle", variant_level=1)], signature="v"),
                     dbus.Dictionary({}, signature="sv"), dbus_interface="org.gtk.Actions")
    until("speedLimitEnabled off", lambda: settings().get("speedLimitEnabled") is False, timeout=10)
    until("the tray's mark off", lambda: dict((e[1], e[2]) for e in layout(bus, item))["Speed Limiter"] == 0,
          timeout=10)
    with t.subTest("a start-at-login entry the user turned off stays as it is"):
        t.assertTrue(open(autostart).read() == turned_off)

    # ---- German: "Options…" reaches the page as menu-action, whose step calls set_ui_language ----------
    click(bus, item, "Options…")
    until("the page's set_ui_language", lambda: titled("Jorv set_ui_language:ok"), show=windows)
    german = until("the German tray menu", lambda: (lambda labels: labels if "Jorv anzeigen" in labels else None)(
        [e[1] for e in layout(bus, item)]), timeout=10)
    expected = [GERMAN.get(t, t) for t in TRAY_EN]
    with t.subTest(f"the tray menu in German: {german}"):
        t.assertTrue(german == expected)
    with t.subTest("the menu bar in German"):
        t.assertTrue([t for t, _ in menubar(bus)][1] == "Aufgaben")

    # ---- notifications' titles in the interface language ------------------------------------------------
    # Run by the main queue, so that no completion window takes the notification's place.
    subprocess.run([JORV, "--add", f"{base}/noted.bin", "--queue", "--start-queue"], env=env, timeout=60)
    until("noted.bin", lambda: complete("noted.bin", len(payload)), timeout=20)

    def noted(body):
        return noted_in(notes, body)

    note = until("the completion notification", lambda: noted("noted.bin"), timeout=10)
    with t.subTest(f"the completed download's title is translated: {note}"):
        t.assertTrue(note["summary"] == "Download abgeschlossen")
    note = until("the queue's notification", lambda: noted("Main"), timeout=10)
    with t.subTest(f"the finished queue's title is translated: {note}"):
        t.assertTrue(note["summary"] == "Warteschlange beendet")

    # ---- the tooltip while a download runs ---------------------------------------------------------------
    subprocess.run([JORV, "--add", f"{base}/slow/big.bin", "--silent"], env=env, timeout=60)
    until("the tooltip of a running download",
          lambda: tray_property(bus, item, "Title") == "Jorv — 1 aktive Downloads", timeout=20,
          show=lambda: tray_property(bus, item, "Title"))

    # ---- Japanese from the embedded table: the test folder has no ja.json ---------------------------------
    click(bus, item, GERMAN.get("Options…", "Options…"))
    until("the page's second set_ui_language", lambda: titled("Jorv set_ui_language:ok set_ui_language:ok"),
          show=windows)
    expected = [JAPANESE.get(t, t) for t in TRAY_EN]
    japanese = until("the Japanese tray menu", lambda: (lambda labels: labels if labels == expected else None)(
        [e[1] for e in layout(bus, item)]), timeout=10, show=lambda: [e[1] for e in layout(bus, item)])
    with t.subTest(f"the tray menu in Japanese: {japanese}"):
        t.assertTrue(japanese == expected)

    # ---- Exit Jorv ends the program, the running download with it --------------------------------------
    began = time.monotonic()
    click(bus, item, JAPANESE.get("Exit Jorv", "Exit Jorv"))
    code = ended(jorv, 8)
    with t.subTest(f"Exit Jorv ends the program with 0 within 8 s (got {code} after "
                   f"{time.monotonic() - began:.1f} s)"):
        t.assertTrue(code == 0)


# ---- the main window's place through the tray ---------------------------------------------------------------
def place_phase(t):
    """The user moves the main window; the tray hides it (the page's close), shows it and ends the program while
    it is hidden: it comes back where it was left, also in the next run."""
    import dbus

    import gi

    gi.require_version("Gdk", "3.0")
    gi.require_version("GdkX11", "3.0")
    from gi.repository import Gdk, GdkX11

    watcher, _ = tray_host(t)
    # Each "Options…" of the tray reaches the page as menu-action; the page closes its window on it.
    folder = pages([{"call": "close", "on": "menu-action"}, {"call": "close", "on": "menu-action", "nth": 2}])
    log = open(os.path.join(tmp, "jorv.log"), "w")
    jorv = subprocess.Popen([JORV, "--pages", folder], env=env, stdout=log, stderr=subprocess.STDOUT)
    procs.append(jorv)
    bus = dbus.SessionBus()
    _, name, path = until("the tray icon to register", watcher.stdout.readline, timeout=30).split()
    item = (name, path)
    main = until("the main window", lambda: titled("Jorv"))
    display = Gdk.Display.get_default()
    GdkX11.X11Window.foreign_new_for_display(display, int(main[0], 16)).move(321, 207)
    display.flush()
    until("the move", lambda: (lambda w: w and (w[2], w[3]) == (321, 207))(titled("Jorv")), timeout=10,
          show=lambda: titled("Jorv"))

    click(bus, item, "Options…")
    until("the window hidden to the tray", lambda: titled("Jorv") is None, timeout=10, show=windows)
    click(bus, item, "Show Jorv")
    shown = until("the window shown again", lambda: titled("Jorv"), timeout=10)
    with t.subTest(f"Show from the tray brings it back where it was left: {shown}"):
        t.assertTrue((shown[2], shown[3]) == (321, 207))

    click(bus, item, "Options…")
    until("the window hidden again", lambda: titled("Jorv") is None, timeout=10, show=windows)
    click(bus, item, "Exit Jorv")
    with t.subTest("Exit from the tray ends the program"):
        t.assertTrue(ended(jorv, 15) == 0)
    frame = json.loads(read_kv(data_dir, "main_window_frame") or "{}")
    with t.subTest(f"Exit while hidden keeps the place: {frame}"):
        t.assertTrue((frame.get("x"), frame.get("y")) == (321, 207))

    jorv = subprocess.Popen([JORV, "--pages", folder], env=env, stdout=log, stderr=subprocess.STDOUT)
    procs.append(jorv)
    again = until("the main window of the next run", lambda: titled("Jorv"), timeout=30)
    with t.subTest(f"the next run opens it there: {again}"):
        t.assertTrue((again[2], again[3]) == (321, 207))
    jorv.terminate()
    ended(jorv, 15)


# ---- "Same as the system" from LANGUAGE -------------------------------------------------------------------
def window_picture(win, name):
    """The window's pixels as OUT/name, raised above the others first."""
    os.makedirs(OUT, exist_ok=True)
    return desktop_test.snap(OUT, win, name, repaint=1.5)


def language_phase(t):
    import dbus

    # An English locale with Japanese first in LANGUAGE, and the setting left at "system".
    for name in ("LC_ALL", "LC_MESSAGES"):
        env.pop(name, None)
    env.update(LANGUAGE="ja", LANG="C.UTF-8")
    watcher, notes = tray_host(t)
    log_path = os.path.join(tmp, "jorv.log")
    log = open(log_path, "w")
    # The pages built into the program.
    jorv = subprocess.Popen([JORV], env=env, stdout=log, stderr=subprocess.STDOUT)
    procs.append(jorv)
    bus = dbus.SessionBus()
    _, name, path = until("the tray icon to register", watcher.stdout.readline, timeout=30).split()
    item = (name, path)
    expected = [JAPANESE.get(e, e) for e in TRAY_EN]
    with t.subTest("the tray menu starts in Japanese"):
        t.assertTrue([e[1] for e in layout(bus, item)] == expected)

    def ready(label):
        return f'page ready {{"label":"{label}' in open(log_path).read()

    until("the main page to draw", lambda: ready("main"), timeout=60)
    # The main window tells the shell its language once its settings are in; that took about two seconds.
    time.sleep(5)
    labels = [e[1] for e in layout(bus, item)]
    with t.subTest(f"the main window leaves the tray menu in Japanese: {labels}"):
        t.assertTrue(labels == expected)
    main = until("the main window", lambda: titled("Jorv"))
    with t.subTest("a picture of the main window"):
        t.assertTrue(os.path.getsize(window_picture(main, "jorv-main-window-ja.png")) > 20_000)

    # A window of another kind: its page titles it in its own language.
    subprocess.run([JORV, "--add", f"{base}/file.bin", "--silent"], env=env, timeout=60)
    until("file.bin", lambda: complete("file.bin", len(payload)), timeout=20)
    until("the completion page to draw", lambda: ready("complete-"), timeout=60)
    title = JAPANESE["Download Complete"]
    done = until("the completion window titled by its page", lambda: titled(title), timeout=10, show=windows)
    with t.subTest("a picture of the completion window"):
        t.assertTrue(os.path.getsize(window_picture(done, "jorv-complete-window-ja.png")) > 5_000)

    # Run by the main queue, so that no completion window takes the notification's place.
    subprocess.run([JORV, "--add", f"{base}/noted.bin", "--queue", "--start-queue"], env=env, timeout=60)
    note = until("the completion notification", lambda: noted_in(notes, "noted.bin"), timeout=30)
    with t.subTest(f"the completed download's notification is in Japanese: {note}"):
        t.assertTrue(note["summary"] == JAPANESE["Download complete"])
    labels = [e[1] for e in layout(bus, item)]
    with t.subTest(f"the tray menu is still Japanese at the end: {labels}"):
        t.assertTrue(labels == expected)
    jorv.terminate()
    with t.subTest("the program ends"):
        t.assertTrue(ended(jorv, 15) == 0)


# ---- the keyring -------------------------------------------------------------------------------------------
def keyring_phase(t):
    # tinyproxy drops to nobody, who must reach its log.
    os.chmod(tmp, 0o711)
    proxy, proxy_port, proxy_log = start_tinyproxy(os.path.join(tmp, "proxy"), user="jorv", password="s3cret")
    procs.append(proxy)
    server = {"host": "127.0.0.1", "port": proxy_port, "user": "jorv", "password": "s3cret"}
    folder = pages([{"call": "save_settings",
                     "merge": {"proxy": {"mode": "manual", "http": server, "bypass": ""}}}])
    jorv = subprocess.Popen([JORV, "--pages", folder], env=env)
    procs.append(jorv)
    until("the page's save_settings", lambda: titled("Jorv save_settings"), show=windows)
    with t.subTest("save_settings with a proxy password is answered"):
        t.assertTrue(titled("Jorv save_settings:ok") is not None)
    looked = subprocess.run(["secret-tool", "lookup", "service", "Jorv", "account", "proxy:http"], env=env,
                            capture_output=True, text=True)
    with t.subTest(f"the keyring holds the proxy password: {looked.stdout!r}"):
        t.assertTrue(looked.stdout == "s3cret")
    stored = settings()["proxy"]["http"]
    with t.subTest(f"the stored settings hold no password: {stored}"):
        t.assertTrue(stored["user"] == "jorv" and stored["password"] == "")
    jorv.terminate()
    with t.subTest("the first run ends"):
        t.assertTrue(ended(jorv, 15) == 0)

    # After a restart the password comes from the keyring: the download through the proxy is let in.
    jorv = subprocess.Popen([JORV, "--pages", pages([])], env=env)
    procs.append(jorv)
    until("the main window", lambda: titled("Jorv"))
    subprocess.run([JORV, "--add", f"{base}/file.bin", "--silent"], env=env, timeout=60)
    target = until("the download through the proxy", lambda: complete("file.bin", len(payload)), timeout=30,
                   show=lambda: open(proxy_log).read()[-2000:])
    with open(target, "rb") as f:
        with t.subTest("the download through the proxy is the served file"):
            t.assertTrue(f.read() == payload)
    with t.subTest("the download went through the proxy"):
        t.assertTrue(f"127.0.0.1:{port}/file.bin" in open(proxy_log).read())
    jorv.terminate()
    with t.subTest("the second run ends"):
        t.assertTrue(ended(jorv, 15) == 0)


# ---- headless: the virtual clipboard ---------------------------------------------------------------------
def headless_phase(t):
    log = open(os.path.join(tmp, "jorv.log"), "w")
    jorv = subprocess.Popen([JORV, "--headless", "--http-bridge", "127.0.0.1:0"], env=env, stdout=log,
                            stderr=subprocess.STDOUT)
    procs.append(jorv)
    bridge = Bridge(data_dir)
    until("the control stream", lambda: bridge.reports or bridge.opened(""), timeout=10)
    jorv_log = os.path.join(data_dir, "logs", "jorv.log")
    until("the clipboard monitor", lambda: "clipboard monitor watching" in open(jorv_log).read(), timeout=15)

    def offered(url):
        for label in bridge.opened("fileinfo-"):
            status, _, text = bridge.post("/ipc/get_pending", {"id": int(label.split("-")[1])})
            if status == 200 and json.loads(text)["url"] == url:
                return label
        return None

    cases = [("a .zip address", f"{base}/archive.zip", True),
             ("the same text again", f"{base}/archive.zip", False),
             ("two addresses", f"{base}/a.zip {base}/b.zip", False),
             ("a page", f"{base}/index.html", False),
             ("a stream playlist", f"{base}/live/index.m3u8", True),
             ("a mail address", "mailto:someone@example.com", False)]
    for what, text, offers in cases:
        before = len(bridge.opened("fileinfo-"))
        bridge.post("/control/clipboard", text)
        time.sleep(2.5)  # more than three of the monitor's looks
        got = len(bridge.opened("fileinfo-")) - before
        with t.subTest(f"{what}: {'offered' if offers else 'not offered'} ({got} File Info)"):
            t.assertTrue(got == (1 if offers else 0))
    with t.subTest("the offered address is the copied one"):
        t.assertTrue(offered(f"{base}/archive.zip") is not None)
    bridge.post("/control/clipboard", "just words")
    # With the setting off nothing is read; the next address after turning it on is offered.
    bridge.post("/ipc/patch_settings", {"patch": {"monitorClipboard": False}})
    before = len(bridge.opened("fileinfo-"))
    bridge.post("/control/clipboard", f"{base}/again.zip")
    time.sleep(2.5)
    with t.subTest("with monitorClipboard off a copied address is not offered"):
        t.assertTrue(len(bridge.opened("fileinfo-")) == before)
    bridge.post("/ipc/patch_settings", {"patch": {"monitorClipboard": True}})
    time.sleep(1.5)
    bridge.post("/control/clipboard", f"{base}/again.zip")
    until("the address copied once the setting is back on", lambda: offered(f"{base}/again.zip"), timeout=10)
    jorv.terminate()
    with t.subTest("the headless program ends"):
        t.assertTrue(ended(jorv, 15) == 0)


class DesktopServices(unittest.TestCase):
    def test_tray(self):
        tray_phase(self)

    def test_keyring(self):
        keyring_phase(self)

    def test_language(self):
        language_phase(self)

    def test_headless(self):
        headless_phase(self)

    def test_place(self):
        place_phase(self)


if __name__ == "__main__":
    ok = False
    try:
        ok = unittest.main(argv=[sys.argv[0], f"DesktopServices.test_{PHASE}"], verbosity=2,
                           exit=False).result.wasSuccessful()
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if not ok:
            path = os.path.join(data_dir, "logs", "jorv.log")
            if os.path.exists(path):
                print("".join(line for line in open(path) if "dbus" not in line)[-6000:])
        shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(0 if ok else 1)

#!/usr/bin/python3
"""The ZIP preview dialog and the service-lock overlay in the real WebKitGTK main window on an Xvfb display (run
through tests/support/desktop-session --display): a stopped archive download's context menu, worked with the
keyboard, opens the preview, which lists the archive from nginx; then a maintenance document from an HTTPS status
server (its CA and a time scale named through --test-services) covers the window. Both are saved as PNGs in
OUT_DIR.

desktop_overlays.e2e.py JORV OUT_DIR"""
import io
import json
import os
import sys
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop_test import (JsonHandler, Session, changed_share, no_prompts, open_row_menu,  # noqa: E402
                          pages_with_finder, script_args, seed_store, serve_files, shot, start_https, until, window,
                          xdotool)

JORV, OUT = script_args(2)
session = Session("overlays")
tmp, data_dir, downloads, log_has = session.tmp, session.data_dir, session.downloads, session.log_has
access_log = os.path.join(tmp, "nginx", "access.log")

# What the status server answers; a step changes it.
status = {"document": {"status": "ok", "checkMinutes": 1}, "fetches": 0}


class StatusHandler(JsonHandler):
    def do_GET(self):  # noqa: N802 (the handler's name is http.server's)
        status["fetches"] += 1
        self.answer(200, status["document"])


def start_status_server():
    """The status server: (server, address of its document, CA file)."""
    server, base, ca = start_https(tmp, StatusHandler)
    return server, f"{base}/status.json", ca


def ranged_requests():
    """The archive's requests nginx has answered with a range."""
    if not os.path.exists(access_log):
        return []
    with open(access_log) as f:
        return [line for line in f if " bytes=" in line]


class DesktopOverlays(unittest.TestCase):
    """The steps run in their order (unittest sorts the names), against one program started once."""

    @classmethod
    def setUpClass(cls):
        archive = io.BytesIO()
        with zipfile.ZipFile(archive, "w") as z:
            for episode in range(1, 9):
                z.writestr(f"Season 2/Episode {episode:02d}.mkv", os.urandom(3000 + episode * 500))
                z.writestr(f"Season 2/Subtitles/Episode {episode:02d}.srt", b"1\n00:00:01,000 --> 00:00:02,000\n" * 40)
            z.writestr("README.txt", b"Eight episodes and their subtitles.\n" * 20)
            z.writestr("cover.jpg", os.urandom(20_000))
        size = len(archive.getvalue())
        cls.nginx, port = serve_files(tmp, {"season-2.zip": archive.getvalue()})
        cls.status, status_url, ca = start_status_server()
        # checkMinutes 1 on a 0.05 scale: a status fetch every 3 s, each given 500 ms.
        services = os.path.join(tmp, "services.json")
        with open(services, "w") as f:
            json.dump({"statusUrl": status_url, "caFile": ca, "timeScale": 0.05}, f)

        # The archive stopped a tenth of the way, with no part file: its listing comes from the server.
        now_ms = int(time.time() * 1000)
        record = {"id": 1, "url": f"http://127.0.0.1:{port}/season-2.zip", "fileName": "season-2.zip",
                  "saveDir": downloads, "status": "stopped", "size": size, "downloaded": size // 10,
                  "resumable": True, "addedAt": now_ms - 3_600_000}
        seed_store(data_dir, [record], kv=[("settings", json.dumps({"ui": no_prompts(now_ms)}))])
        os.makedirs(downloads, exist_ok=True)
        os.makedirs(OUT, exist_ok=True)
        # The pages tell the test where the archive's row and its menu are.
        pages = pages_with_finder(JORV, os.path.join(tmp, "pages"), names=["season-2.zip", "Preview ZIP contents…"])
        cls.jorv, cls.log = session.start([JORV, "--test-services", services, "--pages", pages])

    @classmethod
    def tearDownClass(cls):
        session.end(cls.jorv, cls.log, cls.nginx)
        cls.status.shutdown()

    def test_1_the_zip_preview_opened_from_the_keyboard(self):
        wid = session.focused_main()
        # The list's only row is selected with a click, and its menu opened on it. The menu focuses its first
        # enabled entry, Open Folder; Tab goes on to Move/Rename… and then to Preview ZIP contents….
        self.assertEqual(ranged_requests(), [])
        before = shot(OUT, window("Jorv"), "jorv-before-zip-preview.png", 30_000)
        type(self).before = before
        open_row_menu(session.log_path, wid, "season-2.zip", "Preview ZIP contents…")
        for key in ("Tab", "Tab", "Return"):
            xdotool("key", "--window", wid, key)
        until("the preview's range requests", ranged_requests, timeout=15)
        path = shot(OUT, window("Jorv"), "jorv-zip-preview.png", 30_000, unlike=before)
        with self.subTest("the ZIP preview picture has content"):
            self.assertGreater(os.path.getsize(path), 30_000, path)
        # The dialog and the shade over the window behind it change most of the picture.
        with self.subTest("the ZIP preview covers the window"):
            self.assertGreater(changed_share(before, path), 0.3, path)
        with self.subTest("the preview wrote nothing into the downloads folder"):
            self.assertEqual(os.listdir(downloads), [])
        xdotool("key", "--window", wid, "Escape")

    def test_2_a_maintenance_document_covers_the_window(self):
        until("a first status fetch", lambda: status["fetches"] > 0, timeout=30)
        status["document"] = {"status": "maintenance", "title": "Scheduled maintenance",
                              "message": "We are moving servers.", "checkMinutes": 1}
        until("the lock", lambda: log_has("remote status: locking"), timeout=30)
        # The overlay is mostly plain: its picture is small, but a blank window's is smaller still.
        path = shot(OUT, window("Jorv"), "jorv-service-lock.png", 12_000, unlike=getattr(self, "before", None))
        with self.subTest("the service-lock picture has content"):
            self.assertGreater(os.path.getsize(path), 12_000, path)


if __name__ == "__main__":
    session.main()

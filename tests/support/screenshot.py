#!/usr/bin/python3
"""Saves the X screen (the Xvfb display of the test) as a PNG: screenshot.py OUT.png"""
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

root = Gdk.get_default_root_window()
pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
if pixbuf is None:
    sys.exit("no picture of the screen")
pixbuf.savev(sys.argv[1], "png", [], [])

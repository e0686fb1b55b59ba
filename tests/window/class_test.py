#!/usr/bin/env python3
"""A whole class in the real window, on a virtual X screen, against a scripted room.

The window program joins a room played by this script over loopback (a raw game-stream peer that
speaks the wire format itself): thirty children in the lobby, a round on a 109 x 54 map, then the
end of the round. The script checks the window's pixels and takes screenshots of the 30-player
lobby, the map at 800 x 600 and 1920 x 1080 and the 30-player end panel. It uses the mouse as a
child would: a click on the founder's "K = ukončit kolo", "N = ne" and "A = ano" in the question
band (the room must receive exactly one end request), and a click on "Enter = další kolo".

Exit status: 0 passed, 1 failed, 77 skipped (a tool is missing).
"""

import argparse
import base64
import json
import os
import queue
import random
import shutil
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_test import (BG, CORAL, GREEN, MINT, PANEL, SKIP, Failed, Session,  # noqa: E402
                         Shot)

ANIMALS = ["mravenec", "zizala", "jezevec", "mys", "kralik", "krecek", "liska", "jezek"]
NAMES = ["Eva", "Adam", "Šárka Ťuková", "Bartoloměj", "Eliška", "Vojtěch", "Anežka", "Matyáš",
         "Kristýna", "Ondřej", "Zuzana", "Přemysl", "Jiřina", "Radek", "Věra", "Čeněk", "Dana",
         "Tomáš", "Ilona", "Filip", "Klára", "Štěpán", "Hana", "Lukáš", "Marie", "Jakub",
         "Bohumila", "Maximilián D", "Žofie", "Václav"]


class Room:
    """The room's side of one connection: replies to hello, sends what the script says and
    collects the window's lines."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.lines = queue.Queue()
        self.conn = None

    def accept(self, timeout):
        self.listener.settimeout(timeout)
        try:
            self.conn, _ = self.listener.accept()
        except socket.timeout:
            raise Failed("the window never connected to the room")
        self.conn.settimeout(None)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buf = b""
        while True:
            try:
                piece = self.conn.recv(65536)
            except OSError:
                return
            if not piece:
                return
            buf += piece
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                try:
                    self.lines.put(json.loads(line))
                except ValueError:
                    pass

    def send(self, msg):
        self.conn.sendall(json.dumps(msg, ensure_ascii=False).encode() + b"\n")

    def expect(self, kind, timeout, ignore=("step",)):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                m = self.lines.get(timeout=0.2)
            except queue.Empty:
                continue
            if m.get("t") == kind:
                return m
            if m.get("t") not in ignore:
                raise Failed(f"the room got {m} while waiting for {kind}")
        raise Failed(f"the room never got {kind}")

    def none_of(self, kind):
        """Whether no line of `kind` arrived so far (the others are dropped)."""
        while True:
            try:
                m = self.lines.get_nowait()
            except queue.Empty:
                return True
            if m.get("t") == kind:
                return False

    def close(self):
        for s in (self.conn, self.listener):
            if s is not None:
                s.close()


def players(online=True):
    return [{"id": i + 1, "name": n, "animal": ANIMALS[i % 8], "online": online,
             "score": (i * 7) % 23, "group": i + 1} for i, n in enumerate(NAMES)]


def start_message():
    w, h = 109, 54
    rng = random.Random(7)
    cells = bytes(rng.choice((0, 0, 0, 1, 2, 3)) for _ in range(w * h))
    score = {p["id"]: p["score"] for p in players()}
    pos = [{"i": 1, "x": 20, "y": 20, "g": 1, "s": score[1], "o": True},
           {"i": 2, "x": 22, "y": 21, "g": 1, "s": score[2], "o": True}]
    pos += [{"i": i, "x": 40 + (i * 7) % 60, "y": 5 + (i * 11) % 45, "g": i, "s": score[i],
             "o": True} for i in range(3, len(NAMES) + 1)]
    return {"t": "start", "phase": "game", "players": players(), "w": w, "h": h,
            "cells": base64.b64encode(cells).decode(), "pos": pos}


class Window:
    """The program's window: its id, moved to the screen's corner, resized by the script."""

    def __init__(self, session, wid):
        self.session = session
        self.id = wid
        self.w, self.h = 1280, 800
        session.x("xdotool", "windowmove", wid, "0", "0")

    def resize(self, w, h):
        """Resizes the window and waits until the program draws at the new size (the screen
        outside the window stays black)."""
        self.session.x("xdotool", "windowsize", self.id, str(w), str(h))
        self.w, self.h = w, h
        deadline = time.monotonic() + self.session.step_timeout
        while time.monotonic() < deadline:
            s = self.session.shot()
            if s.at(w - 1, h - 1) not in (None, (0, 0, 0)) and (
                    w >= s.w or s.at(w, h // 2) == (0, 0, 0)) and (
                    h >= s.h or s.at(w // 2, h) == (0, 0, 0)):
                return
            time.sleep(0.2)
        raise Failed(f"the window did not take the size {w} x {h}")

    def click(self, x, y):
        self.session.x("xdotool", "mousemove", "--window", self.id, str(int(x)), str(int(y)))
        self.session.x("xdotool", "click", "1")

    def crop(self, shot):
        """The window's part of a screenshot of the whole screen."""
        rows = [shot.data[3 * (y * shot.w):3 * (y * shot.w + self.w)] for y in range(self.h)]
        out = Shot.__new__(Shot)
        out.w, out.h, out.data = self.w, self.h, b"".join(rows)
        return out


def ink_runs(shot, y0, y1, x0, x1, pred, gap=5):
    """Column ranges [start, end) in which some pixel of the band satisfies pred, split where at
    least `gap` columns have none."""
    runs, start, last = [], None, None
    for x in range(x0, x1):
        if shot.count(x, y0, x + 1, y1, pred) > 0:
            if start is None or x - last > gap:
                if start is not None:
                    runs.append((start, last + 1))
                start = x
            last = x
    if start is not None:
        runs.append((start, last + 1))
    return runs


def band(win):
    """The coral question band across the whole width, around the middle (100 rows of the
    frame, fewer pixels when the frame is drawn scaled down)."""
    def seen(s):
        mid = win.h // 2
        return all(s.at(x, y) == CORAL for x in (0, win.w // 2, win.w - 1)
                   for y in (mid - 35, mid + 35))
    return seen


def map_view(win):
    return lambda s: (s.count_color(0, 1, win.w, 2, PANEL) > win.w * 3 // 4 and
                      s.count_color(0, win.h - 3, win.w, win.h - 2, BG) > win.w // 2)


def end_panel(win):
    return lambda s: s.count_color(win.w // 4, win.h // 4, win.w * 3 // 4, win.h * 3 // 4,
                                   GREEN) > win.w * win.h // 8


def play(session, room):
    session.start_x()
    # The program joins its preset room before its window shows: the room answers meanwhile.
    greeted = []

    def greet():
        try:
            room.accept(session.step_timeout)
            greeted.append(room.expect("hello", session.step_timeout))
            room.send({"t": "welcome", "id": 1, "host": True, "room": "Třída 2.B"})
            room.send({"t": "lobby", "room": "Třída 2.B", "phase": "lobby",
                       "players": players()})
        except (Failed, OSError) as e:
            greeted.append(e)
    greeter = threading.Thread(target=greet, daemon=True)
    greeter.start()
    win = Window(session, session.launch("Eva"))
    greeter.join(session.step_timeout)
    if not greeted or not isinstance(greeted[0], dict) or greeted[0].get("name") != "Eva":
        raise Failed(f"the room was not greeted as expected: {greeted}")
    shot = lambda: win.crop(session.shot())

    def wait(what, file, proof):
        deadline = time.monotonic() + session.step_timeout
        while time.monotonic() < deadline:
            session.alive()
            s = shot()
            if proof(s):
                if file:
                    s.save_png(os.path.join(session.shots, file))
                print(f"ok  {file or '-'}: {what}", flush=True)
                return s
            time.sleep(0.2)
        shot().save_png(os.path.join(session.shots, "failed-" + (file or "step.png")))
        raise Failed(f"{what}: not seen within {session.step_timeout:.0f} s")

    # Thirty children in the lobby: the founder's own name in mint, nothing under the window.
    wait("the 30-player lobby", "class-lobby-30.png",
         lambda s: s.count_color(0, 300, win.w, win.h, MINT) > 400 and
         s.count_color(0, 0, win.w, 56, PANEL) == 0)
    session.press(win.id, "Return")
    room.expect("start", session.step_timeout)
    room.send(start_message())
    wait("the map view at 1280 x 800", "class-map-1280x800.png", map_view(win))
    win.resize(1920, 1080)
    wait("the map view at 1920 x 1080", "class-map-1920x1080.png", map_view(win))
    win.resize(800, 600)
    wait("the map view at 800 x 600", "class-map-800x600.png", map_view(win))

    # The founder's key in the bottom line, clicked: its text ends the muted help line.
    s = shot()
    help_runs = ink_runs(s, win.h - 26, win.h - 4, 0, win.w, lambda c: max(c) > 90)
    if not help_runs:
        raise Failed("no help line at the bottom")
    win.click(help_runs[-1][1] - 10, win.h - 15)  # inside "kolo", the key's last word
    s = wait("the end-round question after a click on the founder's key", "class-ask-end.png",
             band(win))
    black = lambda c: c[0] < 60 and c[1] < 60 and c[2] < 60
    words = ink_runs(s, win.h // 2 - 30, win.h // 2 + 30, 0, win.w, black)
    if len(words) < 7:
        raise Failed(f"the question's words were not found: {words}")
    no, yes = words[-1], words[-5]  # "… A = ano · N = ne"
    win.click((no[0] + no[1]) / 2, win.h // 2)
    wait("the question gone after a click on N = ne", None, lambda s: not band(win)(s))
    time.sleep(0.3)
    if not room.none_of("end"):
        raise Failed("the window ended the round on N = ne")
    session.press(win.id, "k")
    wait("the question again after the K key", None, band(win))
    win.click((yes[0] + yes[1]) / 2, win.h // 2)
    room.expect("end", session.step_timeout)
    ended = players()
    room.send({"t": "end", "elapsed": 312, "players": ended})
    wait("the 30-player end panel at 800 x 600", "class-end-30-800x600.png", end_panel(win))
    win.resize(1280, 800)
    s = wait("the 30-player end panel", "class-end-30.png", end_panel(win))

    # "Enter = další kolo": the mint footer in the panel's lower half.
    rows = [y for y in range(win.h // 2, win.h - 60)
            if s.count_color(win.w // 2 - 80, y, win.w // 2 + 80, y + 1, MINT) > 10]
    if not rows:
        raise Failed("no footer in the end panel")
    win.click(win.w // 2, (rows[0] + rows[-1]) / 2)
    room.expect("start", session.step_timeout)
    print("ok  -: a click on the footer asked for the next round", flush=True)
    session.alive()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--program", required=True, help="the tunelov-dovu executable")
    ap.add_argument("--shots", required=True, help="folder for the screenshots")
    ap.add_argument("--timeout", type=float, default=20, help="seconds allowed per step")
    args = ap.parse_args()

    missing = [t for t in ("Xvfb", "xdotool", "import") if shutil.which(t) is None]
    if missing:
        print(f"SKIP: {', '.join(missing)} not installed (scripts/deps installs them)")
        return SKIP
    os.makedirs(args.shots, exist_ok=True)
    room = Room()
    session = Session(args.program, args.shots, args.timeout, True)
    # A screen large enough for the largest window the script makes.
    import window_test
    window_test.SCREEN_W, window_test.SCREEN_H = 1920, 1080
    env = session.env

    def with_room(name):
        e = env(name)
        e["TUNELOV_ADRESA"] = f"127.0.0.1:{room.port}"
        return e
    session.env = with_room
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    failure = None
    try:
        play(session, room)
    except Failed as e:
        failure = str(e)
    finally:
        room.close()
        unclean = session.close()
    if failure is None and unclean:
        failure = "; ".join(unclean) + " after its window was closed"
    if failure:
        print(f"FAIL: {failure}")
        return 1
    print(f"PASS: screenshots in {args.shots}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

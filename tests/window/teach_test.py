#!/usr/bin/env python3
"""The teacher's controls in real windows on a virtual X screen.

A teacher's window started as an observer (TUNELOV_POZOROVATEL=1) founds a room and watches it;
three bots and a child's window join, the teacher starts the round and the projector view shows
the whole map. P pauses: the child's window shows the pause banner, and after the second P the
count 3, 2, 1. U opens the teacher's list, where the first bot is renamed by typing; a checker
watching the room over the game's own protocol sees the new name on the roster. The screenshots
are written as PNGs for people to look at.

Exit status: 0 passed, 1 failed, 77 skipped (a tool is missing).
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

from window_test import SKIP, Failed, Session, die_with_parent, row_bar_top, select_founding

PANEL = (35, 48, 39)
EARTH = (0x78, 0x54, 0x32)
CALM = (52, 92, 150)
GOLD = (255, 230, 90)


class TeachSession(Session):
    """A Session whose programs may get more of the environment: the observer preset, or an
    address to join at once."""

    extra = {}

    def env(self, name):
        e = super().env(name)
        e.update(self.extra.get(name, {}))
        return e

    def raise_window(self, window):
        self.x("xdotool", "windowraise", window)


class RoomWatcher:
    """Watches the room on 127.0.0.1:4747 as an observer over the game's protocol and collects
    the names of every roster it is sent."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", 4747), timeout=5)
        hello = {"t": "hello", "name": "Kontrola", "animal": "mravenec", "watch": True}
        self.sock.sendall(json.dumps(hello).encode() + b"\n")
        self.buf = b""

    def wait_for_name(self, name, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                data = self.sock.recv(1 << 16)
            except socket.timeout:
                break
            if not data:
                raise Failed("the room closed the checker's connection")
            self.buf += data
            *lines, self.buf = self.buf.split(b"\n")
            for line in lines:
                m = json.loads(line)
                if any(p.get("name") == name for p in m.get("players") or []):
                    return
        raise Failed(f"no roster named {name} within {timeout:.0f} s")

    def close(self):
        self.sock.close()


def projector(s):
    # The observer's top bar, then the whole map's earth without fog filling much of the left.
    return (s.count_color(0, 2, s.w, 3, PANEL) > s.w // 2 and
            s.count_color(0, 60, s.w * 2 // 3, s.h, EARTH) > 100_000)


def pause_band(s):
    # The band spans rows 310 to 490, above and under its text.
    return all(s.count_color(0, y, s.w, y + 1, CALM) > s.w * 9 // 10 for y in (320, 480))


def countdown(s):
    # The calm disc of radius 110 in the middle (a chord of 170 at row 330), not the whole band.
    row = s.count_color(0, 330, s.w, 331, CALM)
    return 100 < row < s.w // 2


def play(session, bot_program):
    session.start_x()
    session.extra = {"Učitel": {"TUNELOV_POZOROVATEL": "1"},
                     "Eva": {"TUNELOV_ADRESA": "127.0.0.1"}}
    teacher = session.launch("Učitel")
    session.wait("the observer starts on the room list", None,
                 lambda s: row_bar_top(s) is not None)
    select_founding(session, teacher)
    session.press(teacher, "Return")
    session.wait("the observer's lobby shows the address in large gold letters",
                 "teach-00-lobby.png", lambda s: s.count_color(0, 140, s.w, 270, GOLD) > 2000)

    log = open(os.path.join(session.shots, "bots.log"), "wb")
    session.logs.append(log)
    bots = subprocess.Popen([bot_program, "--count", "3", "127.0.0.1"], stdout=log, stderr=log,
                            preexec_fn=die_with_parent)
    session.procs.append(("bots", bots))
    time.sleep(1.0)  # the bots first on the roster, so the list's first row is a bot
    eva = session.launch("Eva")
    time.sleep(1.0)
    watcher = RoomWatcher()
    try:
        session.raise_window(teacher)
        session.press(teacher, "Return")
        session.wait("the projector view of the running round", "teach-01-projector.png",
                     projector)

        session.press(teacher, "p")
        session.raise_window(eva)
        session.wait("the child's window shows the pause banner", "teach-02-pause.png",
                     pause_band)
        session.press(teacher, "p")
        session.raise_window(eva)
        session.wait("the child's window counts 3, 2, 1 after the resume",
                     "teach-03-countdown.png", countdown)
        session.wait("the child's window plays on", None,
                     lambda s: not countdown(s) and not pause_band(s))

        session.raise_window(teacher)
        session.press(teacher, "u")
        session.wait("the teacher's list over the projector", "teach-04-list.png",
                     lambda s: s.count_color(0, 0, s.w, s.h, (47, 143, 70)) > 5000)
        session.press(teacher, "Return", *["BackSpace"] * 6)
        session.type(teacher, "Karel")
        session.wait("the new name typed into the bot's row", "teach-05-renaming.png",
                     lambda s: True)
        session.press(teacher, "Return")
        watcher.wait_for_name("Karel", session.step_timeout)
        print("ok  -: the room renamed the first bot to Karel", flush=True)
        session.wait("the list after the rename", "teach-06-renamed.png", lambda s: True)
    finally:
        watcher.close()
    session.alive()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--program", required=True, help="the tunelov-dovu executable")
    ap.add_argument("--bot", required=True, help="the tunelov-bot executable")
    ap.add_argument("--shots", required=True, help="folder for the screenshots")
    ap.add_argument("--timeout", type=float, default=20, help="seconds allowed per step")
    args = ap.parse_args()

    missing = [t for t in ("Xvfb", "xdotool", "import") if shutil.which(t) is None]
    if missing:
        print(f"SKIP: {', '.join(missing)} not installed (scripts/deps installs them)")
        return SKIP
    os.makedirs(args.shots, exist_ok=True)
    for old in os.listdir(args.shots):
        if old.startswith("teach-") or old == "bots.log":
            os.remove(os.path.join(args.shots, old))

    # The bots end with SIGTERM like the windows, but report their status their own way.
    session = TeachSession(args.program, args.shots, args.timeout, False)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    failure = None
    try:
        play(session, args.bot)
    except Failed as e:
        failure = str(e)
    finally:
        session.close()
    if failure:
        print(f"FAIL: {failure}")
        return 1
    print(f"PASS: screenshots in {args.shots}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

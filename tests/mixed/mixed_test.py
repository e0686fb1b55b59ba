#!/usr/bin/env python3
"""A classroom where Windows and Linux computers play together, made of network namespaces.

The Windows programs (tunelov.exe, tunelov-server.exe) run under Wine on computer C (10.77.1.3);
the Linux programs run on A (10.77.1.1) and B (10.77.1.2), all on one bridge. Wine's sockets are
made by its server process, so C gets a Wine prefix and a wine server of its own, started inside
C's namespace. Three lessons:

  1. a room run by tunelov-server.exe on C is listed by the Linux room finder on B with its name,
     and a Linux bot on A joins it;
  2. a room run by the Linux tunelov-server on A is found by tunelov.exe's room list on C, joined
     with Enter, and its round is played there (screenshots, as in the window test);
  3. a room founded by tunelov.exe on C shows its classroom address in the lobby, is listed by the
     finder on B, is joined by three Linux bots on A, and its round starts and reaches the bots.

Screenshots of each step are written as PNGs for people to look at.

Exit status: 0 passed, 1 failed, 77 skipped (namespaces, Wine, the Windows programs or an X tool
are missing; with TUNELOV_REQUIRE_WINE=1 a missing Wine or Windows program fails instead).
"""

import argparse
import atexit
import os
import re
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # the imported test scripts leave nothing in the source tree
sys.path[:0] = [os.path.join(HERE, "..", "lan"), os.path.join(HERE, "..", "window")]

import lan_test  # noqa: E402
import window_test  # noqa: E402
from lan_test import Classroom, Finder, Lines  # noqa: E402
from window_test import Session, map_view, name_screen, row_bar_top, select_founding  # noqa: E402

SKIP = 77
WINDOWS = "c"
WIN_ADDR = f"{lan_test.SUBNET1}.3"
LINUX_ADDR = f"{lan_test.SUBNET1}.1"
GOLD = (255, 230, 90)


class Failed(Exception):
    pass


class WineComputer:
    """Computer C's Wine: a prefix of the test's own and its server inside C's namespace, so
    every socket a Windows program opens is C's."""

    def __init__(self, room, prefix):
        self.room = room
        self.prefix = prefix
        self.env = {"WINEPREFIX": prefix, "WINEDEBUG": "-all",
                    "WINEDLLOVERRIDES": "mscoree=;mshtml=;winemenubuilder.exe="}
        os.environ.update(self.env)

    def exec(self, *cmd):
        return ["ip", "netns", "exec", self.room.ns(WINDOWS), *cmd]

    def boot(self):
        # A server left from an interrupted run would sit in another namespace.
        subprocess.run(["wineserver", "-k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)
        os.makedirs(self.prefix, exist_ok=True)
        # Both leave processes in the background that would hold a pipe open: no pipes.
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "timeout": 300}
        if subprocess.run(self.exec("wineserver", "-p"), **quiet).returncode != 0:
            raise Failed("wineserver did not start on C")
        started = time.monotonic()
        if subprocess.run(self.exec("wineboot", "-i"), **quiet).returncode != 0:
            raise Failed("wineboot failed on C")
        print(f"    Wine ready on C in {time.monotonic() - started:.1f} s", flush=True)

    def start(self, *cmd, stdin=None):
        return self.room.start(WINDOWS, "wine", *cmd, stdin=stdin)

    def close(self):
        subprocess.run(self.exec("wineserver", "-k"), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)


class WineSession(Session):
    """The window test's session, for a program whose SDL talks to Wine's windows, not X."""

    def env(self, name):
        e = super().env(name)
        e["SDL_VIDEODRIVER"] = "windows"
        return e


def say(proc, line):
    proc.stdin.write(line + "\n")
    proc.stdin.flush()


def wait_line(out, what, limit, pattern):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        for line in out.all():
            if re.search(pattern, line):
                return line
        time.sleep(0.1)
    raise Failed(f"{what}: not within {limit:.0f} s; the log ends " + " | ".join(out.all()[-5:]))


def bots(room, addr, count, seconds):
    p = room.start("a", room.args.bot, "--count", str(count), "--name", "Linux", "--seconds",
                   str(seconds), addr)
    return p


def bots_played(p, seconds):
    out, _ = p.communicate(timeout=seconds + 60)
    if p.returncode != 0:
        raise Failed(f"the Linux bots ended with status {p.returncode}: {out[-500:]}")
    rates = re.search(r"Tiky za sekundu na bota: nejméně ([0-9.]+)", out)
    return out, float(rates.group(1)) if rates else 0.0


def windows_host(room, wine, finder):
    """Lesson 1: tunelov-server.exe on C, listed on B, joined from A."""
    host = wine.start(room.args.wine_server, "--room", "Třída W", stdin=subprocess.PIPE)
    host_out = Lines(host)
    addr = f"{WIN_ADDR}:4747"
    took = finder.wait("the room of tunelov-server.exe listed on B", 20 * room.slow,
                       lambda r: r.get(addr) == (0, "lobby", "Třída W"))
    print(f"ok  the Linux finder on B lists the Windows host's room after {took:.2f} s",
          flush=True)
    b = bots(room, WIN_ADDR, 1, 3)
    out, _ = bots_played(b, 3)
    wait_line(host_out, "the Linux bot in the Windows host's log", 20, r"Přišel: .* Linux1 \(10\.77\.1\.1:")
    print("ok  a Linux bot on A joined the Windows host", flush=True)
    say(host, "quit")
    if host.wait(timeout=30) != 0:
        raise Failed(f"tunelov-server.exe ended with status {host.returncode}")
    finder.wait("the Windows host's room gone after quit", 10, lambda r: addr not in r)
    print("ok  tunelov-server.exe quit on its command with status 0", flush=True)


def joins_linux_room(room, session):
    """Lesson 2: tunelov.exe finds the Linux room, joins it with Enter and plays its round."""
    host = room.start("a", room.args.server, "--room", "Třída L", stdin=subprocess.PIPE)
    host_out = Lines(host)
    wendy = session.launch("Wendy", room.wine_wrapper)
    session.wait("Wendy's name screen under Wine", "01-name.png", name_screen)
    session.press(wendy, "Return")
    session.wait("Wendy's room list", None,
                 lambda s: row_bar_top(s) is not None and not name_screen(s))
    # The finder probes every second; three rounds of probes hear a room on the same bridge.
    time.sleep(3 * room.slow)
    session.wait("the Linux room listed first", "02-rooms.png",
                 lambda s: row_bar_top(s) is not None)
    session.press(wendy, "Return")
    wait_line(host_out, "Wendy in the Linux room's log", 20, r"Přišel: .* Wendy \(10\.77\.1\.3:")
    print("ok  tunelov.exe on C joined the Linux room on A from its list", flush=True)
    say(host, "start")
    session.wait("the Linux room's round on Wendy's map under Wine", "03-map.png", map_view)
    for key in ("Right", "Right", "Down", "Down"):
        session.press(wendy, key)
        time.sleep(0.3)
    say(host, "players")
    wait_line(host_out, "Wendy online in the room's player list", 10, r"Wendy")
    session.wait("Wendy still playing after her steps", "04-played.png", map_view)
    session.end("Wendy")
    say(host, "quit")
    host.wait(timeout=30)


def founds_a_room(room, session, finder):
    """Lesson 3: tunelov.exe founds a room; the Linux finder lists it and Linux bots play in it."""
    wanda = session.launch("Wanda", room.wine_wrapper)
    session.wait("Wanda's name screen", None, name_screen)
    session.press(wanda, "Return")
    session.wait("Wanda's room list", None,
                 lambda s: row_bar_top(s) is not None and not name_screen(s))
    select_founding(session, wanda)
    session.press(wanda, "Return")
    # The founder's address line, in gold under the founder's hint: C's classroom address,
    # which the Windows build reads from GetAdaptersAddresses.
    session.wait("the Windows founder's lobby naming 10.77.1.3", "05-founder-lobby.png",
                 lambda s: s.count_color(0, 490, window_test.SCREEN_W, 530, GOLD) > 300)
    addr = f"{WIN_ADDR}:4747"
    took = finder.wait("the room founded under Wine listed on B", 20 * room.slow,
                       lambda r: addr in r and r[addr][1] == "lobby")
    print(f"ok  the Linux finder lists the room founded by tunelov.exe after {took:.2f} s",
          flush=True)
    seconds = 12
    b = bots(room, WIN_ADDR, 3, seconds)
    finder.wait("Wanda and three Linux bots in the room", 20 * room.slow,
                lambda r: r.get(addr, (0,))[0] == 4)
    # The roster's fourth name (x from 960 at 1280 wide) is drawn once all three bots are in.
    session.wait("the bots in Wanda's lobby", "06-lobby-with-bots.png",
                 lambda s: s.count(960, 360, 1160, 400, lambda c: min(c) > 200) > 40)
    session.press(wanda, "Return")
    session.wait("the round started by the Windows founder", "07-map.png", map_view)
    finder.wait("the room playing", 10 * room.slow, lambda r: r.get(addr, (0, ""))[1] == "game")
    _, rate = bots_played(b, seconds)
    if rate <= 0:
        raise Failed("the Linux bots got no ticks from the room founded under Wine")
    print(f"ok  three Linux bots played in the Windows founder's round (at least {rate} ticks/s "
          "per bot)", flush=True)
    session.end("Wanda")


def skip_or_fail(reason, require):
    print(("FAIL: " if require else "SKIPPED: ") + reason, flush=True)
    return 1 if require else SKIP


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--bot", required=True)
    ap.add_argument("--finder", required=True)
    ap.add_argument("--wine-game", required=True)
    ap.add_argument("--wine-server", required=True)
    ap.add_argument("--prefix", required=True, help="the Wine prefix of computer C")
    ap.add_argument("--shots", required=True)
    ap.add_argument("--timeout", type=float, default=30, help="seconds for each window step")
    ap.add_argument("--slow", type=float, default=1, help="time limits are multiplied by this")
    args = ap.parse_args()
    require = os.environ.get("TUNELOV_REQUIRE_WINE") == "1"

    missing = [t for t in ("ip", "Xvfb", "xdotool", "import") if shutil.which(t) is None]
    if missing:
        print("SKIPPED: missing " + ", ".join(missing), flush=True)
        return SKIP
    if shutil.which("wine") is None or shutil.which("wineserver") is None:
        return skip_or_fail("Wine is not installed (scripts/deps windows)", require)
    for exe in (args.wine_game, args.wine_server):
        if not os.path.isfile(exe):
            return skip_or_fail(f"{exe} is not built (scripts/windows)", require)
    refused = lan_test.namespaces_refused()
    if refused:
        print(f"SKIPPED: network namespaces cannot be made here ({refused})")
        return SKIP

    os.makedirs(args.shots, exist_ok=True)
    room = Classroom(args.slow)
    room.args = args
    wine = WineComputer(room, os.path.abspath(args.prefix))
    room.wine_wrapper = wine.exec("wine")
    session = WineSession(args.wine_game, args.shots, args.timeout, clean_exit=False)
    atexit.register(room.close)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        room.build()
        # Every Wine program of C, windowed or not, shares one desktop process, which opens the
        # display once: the X server comes first.
        session.start_x()
        os.environ["DISPLAY"] = session.display
        wine.boot()
        finder = Finder(room)
        joins_linux_room(room, session)
        founds_a_room(room, session, finder)
        # Last: after a console program, Wine's desktop on C no longer takes new windows.
        windows_host(room, wine, finder)
    except (Failed, lan_test.Failed, window_test.Failed) as e:
        print(f"FAIL: {e}", flush=True)
        return 1
    finally:
        session.close()
        wine.close()
        room.close()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())

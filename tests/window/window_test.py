#!/usr/bin/env python3
"""Plays the window program the way a person would, on a virtual X screen.

Starts Xvfb at 1280 x 800, runs the real tunelov-dovu with a preset name, presses real keys with
xdotool and reads screenshots taken with ImageMagick's import. Each step waits until the pixels
that prove it appear. First a program hears twelve rooms (answered from other loopback addresses
by this script) and scrolls its list to the last one. Then the name screen, the room list,
founding a room and its lobby with the founder's address line, the round's map, then a second
program whose empty list tells the child what to do, that stays responsive while an address does
not answer (it keeps every key and Esc cancels), joins the room by a typed address, sees the map
too, and leaves it again through the leave question. Every step's screenshot is written as a PNG
for people to look at.

Exit status: 0 passed, 1 failed, 77 skipped (a tool is missing).
"""

import argparse
import ctypes
import os
import shutil
import json
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

SCREEN_W, SCREEN_H = 1280, 800
SKIP = 77

BG = (14, 20, 16)
PANEL = (35, 48, 39)
GREEN = (47, 143, 70)
MINT = (110, 205, 130)
CORAL = (255, 110, 90)
CREAM = (255, 240, 170)
MUTED = (162, 167, 179)


class Failed(Exception):
    pass


def die_with_parent():
    """Runs in each child before exec: if this script is killed outright (as a test time-out
    may do), the child gets SIGTERM instead of living on."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Shot:
    """One screenshot of the whole screen as rows of RGB bytes."""

    def __init__(self, ppm: bytes):
        parts = []
        pos = 0
        while len(parts) < 4:  # magic, width, height, maximum, separated by white space
            while ppm[pos:pos + 1].isspace():
                pos += 1
            end = pos
            while not ppm[end:end + 1].isspace():
                end += 1
            parts.append(ppm[pos:end])
            pos = end
        if parts[0] != b"P6" or parts[3] != b"255":
            raise Failed("import gave no 8-bit PPM")
        self.w, self.h = int(parts[1]), int(parts[2])
        self.data = ppm[pos + 1:pos + 1 + 3 * self.w * self.h]

    def at(self, x, y):
        if not (0 <= x < self.w and 0 <= y < self.h):
            return None
        i = 3 * (y * self.w + x)
        return tuple(self.data[i:i + 3])

    def count(self, x0, y0, x1, y1, pred):
        return sum(1 for y in range(max(0, y0), min(y1, self.h))
                   for x in range(max(0, x0), min(x1, self.w)) if pred(self.at(x, y)))

    def count_color(self, x0, y0, x1, y1, color):
        return self.count(x0, y0, x1, y1, lambda c: c == color)

    def box(self, x, y, w, h, color):
        """Whether a w x h box of `color` sits at (x, y): its corners inside, its edges outside."""
        inside = [(x, y), (x + w - 1, y), (x, y + h - 1), (x + w - 1, y + h - 1)]
        outside = [(x - 1, y + 1), (x + 1, y - 1), (x + w, y + 1), (x + 1, y + h)]
        return (all(self.at(*p) == color for p in inside) and
                all(self.at(*p) != color for p in outside))

    def save_png(self, path):
        raw = b"".join(b"\0" + self.data[3 * self.w * y:3 * self.w * (y + 1)]
                       for y in range(self.h))

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body +
                    struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
            f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 2, 0, 0, 0)))
            f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
            f.write(chunk(b"IEND", b""))


class FakeRooms:
    """Answers the room finder's probes on 127.0.0.1:4748 as `count` rooms would, each from its
    own loopback address (127.0.0.2 …), so the finder lists them all; runs on a thread of its own
    until closed."""

    def __init__(self, count):
        self.probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.probe.bind(("127.0.0.1", 4748))
        self.probe.settimeout(0.2)
        self.senders = []
        for i in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((f"127.0.0.{i + 2}", 0))
            reply = {"name": f"Třída {i + 1}.{'ABC'[i % 3]}", "port": 4747,
                     "players": i % 6, "phase": "lobby" if i % 2 else "game"}
            self.senders.append((s, json.dumps(reply, ensure_ascii=False).encode()))
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                _, finder = self.probe.recvfrom(64)
            except OSError:
                continue
            for s, reply in self.senders:
                s.sendto(reply, finder)

    def close(self):
        self.running = False
        self.thread.join()
        self.probe.close()
        for s, _ in self.senders:
            s.close()


def silent_address():
    """A loopback address where a connection attempt hangs: a listener whose queue is full, so
    the kernel drops further SYNs. Returns the address and the sockets to keep open."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    keep = [listener]
    for _ in range(3):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", port))
        keep.append(c)
    time.sleep(0.2)
    return f"127.0.0.1:{port}", keep


def scroll_cues(s, top, bottom):
    """Muted triangles centred above the first row (y 240–256) and under the last (bottom)."""
    return (s.count_color(620, 240, 660, 257, MUTED) > 20 if top else True) and (
        s.count_color(620, bottom - 6, 660, bottom + 10, MUTED) > 20 if bottom else True)


def row_bar_top(shot):
    """The top of the room list's green selection bar (760 wide at x 260), or None."""
    for y in range(200, SCREEN_H - 60):
        if shot.box(260, y, 760, 46, GREEN):
            return y
    return None


class Session:
    """The X server, the programs on it and the screenshots; ends them all when it closes."""

    def __init__(self, program, shots, step_timeout, clean_exit):
        self.program = program
        self.clean_exit = clean_exit  # closing a window must end its program with status 0
        self.shots = shots
        self.step_timeout = step_timeout
        self.procs = []  # (name, Popen), started by us, ended by close()
        self.ended = set()  # programs ended on purpose before close()
        self.display = None
        self.logs = []

    def start_x(self):
        read, write = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=die_with_parent)
        # -noreset: between two programs the server has no client, and a server resetting then
        # turns the next program away.
        self.procs.append(("Xvfb", xvfb))
        os.close(write)
        # Xvfb writes its display number once it accepts connections.
        number = b""
        deadline = time.monotonic() + 30
        os.set_blocking(read, False)
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline or xvfb.poll() is not None:
                raise Failed("Xvfb did not start")
            try:
                piece = os.read(read, 16)
            except BlockingIOError:
                time.sleep(0.05)
                continue
            if not piece:
                raise Failed("Xvfb closed its display pipe")
            number += piece
        os.close(read)
        self.display = ":" + number.decode().strip()
        # The number comes a moment before every client is let in; the first program opened at
        # once could find no display. Wait until a client gets an answer.
        while self.x("xdotool", "getdisplaygeometry", check=False) == b"":
            if time.monotonic() > deadline or xvfb.poll() is not None:
                raise Failed("Xvfb did not accept clients")
            time.sleep(0.05)
        print(f"Xvfb on display {self.display}", flush=True)

    def env(self, name):
        e = dict(os.environ)
        for key in ("TUNELOV_ADRESA", "SDL_VIDEODRIVER", "WAYLAND_DISPLAY"):
            e.pop(key, None)
        # No GPU: SDL's software renderer, and no OpenGL probe for the window's framebuffer
        # (it would load the system's GL driver only to find it slow).
        e.update({"DISPLAY": self.display, "SDL_VIDEODRIVER": "x11",
                  "SDL_RENDER_DRIVER": "software", "SDL_FRAMEBUFFER_ACCELERATION": "0",
                  "SDL_AUDIODRIVER": "dummy", "TUNELOV_JMENO": name})
        # For the AddressSanitizer build: leaks of the system's libraries are not the game's.
        supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")
        e["LSAN_OPTIONS"] = ":".join(filter(None, [e.get("LSAN_OPTIONS"), f"suppressions={supp}"]))
        return e

    def x(self, *args, check=True):
        try:
            r = subprocess.run(list(args), env=self.env(""), capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            raise Failed(f"{' '.join(args)} did not return within 60 s")
        if check and r.returncode != 0:
            raise Failed(f"{' '.join(args)}: {r.stderr.decode(errors='replace').strip()}")
        return r.stdout

    def windows(self):
        out = self.x("xdotool", "search", "--name", "^Tunelov$", check=False)
        return set(out.split())

    def launch(self, name, wrapper=()):
        """Starts the program with a preset name (inside `wrapper`, a command that runs its last
        argument) and returns its window id."""
        before = self.windows()
        log = open(os.path.join(self.shots, f"{name}.log"), "wb")
        self.logs.append(log)
        p = subprocess.Popen([*wrapper, self.program], env=self.env(name), stdout=log, stderr=log,
                             preexec_fn=die_with_parent)
        self.procs.append((name, p))
        deadline = time.monotonic() + self.step_timeout
        while time.monotonic() < deadline:
            if p.poll() is not None:
                raise Failed(f"{name}'s program ended with status {p.returncode}")
            new = self.windows() - before
            if new:
                return new.pop().decode()
            time.sleep(0.1)
        raise Failed(f"{name}'s window did not appear")

    def alive(self):
        for name, p in self.procs:
            if p.poll() is not None and name not in self.ended:
                raise Failed(f"{name} ended with status {p.returncode}")

    def press(self, window, *keys):
        self.x("xdotool", "windowfocus", window)
        for k in keys:
            self.x("xdotool", "key", "--delay", "60", k)

    def type(self, window, text):
        self.x("xdotool", "windowfocus", window)
        self.x("xdotool", "type", "--delay", "80", text)

    def shot(self):
        return Shot(self.x("import", "-display", self.display, "-window", "root", "-depth", "8", "ppm:-"))

    def wait(self, what, file, proof):
        """Polls screenshots until proof(shot) holds, then saves that shot as `file` (if any)."""
        deadline = time.monotonic() + self.step_timeout
        last = None
        while time.monotonic() < deadline:
            self.alive()
            last = self.shot()
            if proof(last):
                if file:
                    last.save_png(os.path.join(self.shots, file))
                print(f"ok  {file or '-'}: {what}", flush=True)
                return last
            time.sleep(0.2)
        if last is not None:
            file = file or "step.png"
            last.save_png(os.path.join(self.shots, "failed-" + file))
        raise Failed(f"{what}: not seen within {self.step_timeout:.0f} s (see failed-{file})")

    def end(self, name):
        """Ends one program as closing its window would; it must end cleanly."""
        for n, p in self.procs:
            if n == name and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
                self.ended.add(name)
                print(f"    {name} ended with status {p.returncode}", flush=True)
                if self.clean_exit and p.returncode != 0:
                    raise Failed(f"{name} ended with status {p.returncode}")

    def close(self):
        """Ends the programs as closing their windows would, then the X server. Returns what
        ended uncleanly."""
        programs = [(n, p) for n, p in self.procs if n != "Xvfb"]
        servers = [(n, p) for n, p in self.procs if n == "Xvfb"]
        unclean = []
        for group in (programs, servers):
            for name, p in group:
                if p.poll() is None:
                    p.send_signal(signal.SIGTERM)
            for name, p in group:
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
                if group is programs:
                    print(f"    {name} ended with status {p.returncode}", flush=True)
                    if self.clean_exit and p.returncode != 0:
                        unclean.append(f"{name} ended with status {p.returncode}")
        for log in self.logs:
            log.close()
        return unclean


def name_screen(s):
    # The field box (360 x 52 at y 320) and the highlight behind the first animal.
    return s.box(460, 320, 360, 52, GREEN) and s.box(260, 466, 88, 88, GREEN)


def lobby_with_own_name(s):
    # The own entry is the roster's first (x0 = 120 at 1280 wide): its name in mint at (184, 358),
    # and the founder's hint in mint under the one-row grid at 446.
    return (s.count_color(180, 350, 440, 400, MINT) > 40 and
            s.count_color(0, 446, SCREEN_W, 476, MINT) > 100 and
            s.count_color(0, 0, SCREEN_W, 56, PANEL) == 0)


def map_view(s):
    # The top bar: colorPanel along its top and bottom rows, the map below it.
    return (s.count_color(0, 2, SCREEN_W, 3, PANEL) > SCREEN_W // 2 and
            s.count_color(0, 54, SCREEN_W, 55, PANEL) > SCREEN_W // 2 and
            s.count_color(0, 60, SCREEN_W - 320, 61, PANEL) == 0)


def addr_screen(s):
    return s.box(430, 370, 420, 52, GREEN)


def typed_text(s):
    bright = lambda c: min(c) > 200
    return s.count(440, 372, 840, 420, bright)


def select_founding(session, window):
    """Moves the room list's selection to "+ Založit novou místnost" (row n)."""
    # Up from row 0 goes to the last row, "Napsat adresu ručně", and up again to row n, whatever
    # the number of rooms. Each press waits for the bar to move, so no two fall into one tick.
    for _ in range(2):
        before = row_bar_top(session.shot())
        session.press(window, "Up")
        session.wait("the selection moved up", None,
                     lambda s: row_bar_top(s) not in (None, before))


def twelve_rooms(session):
    """A list longer than the window scrolls to keep the highlight in view."""
    rooms = FakeRooms(12)
    try:
        cyril = session.launch("Cyril")
        session.wait("Cyril's name screen", None, name_screen)
        session.press(cyril, "Return")
        # Rows of 12 rooms do not fit at 800: the list shows the first ones and a cue below.
        session.wait("twelve rooms heard, the first highlighted, more below", "00-rooms-12.png",
                     lambda s: row_bar_top(s) == 260 and scroll_cues(s, False, 260 + 52 * 6))
        # Separate xdotool calls, so no two presses fall into one tick.
        for _ in range(11):
            session.press(cyril, "Down")
        session.wait("the twelfth room highlighted at the bottom of the scrolled list",
                     "00-rooms-12-scrolled.png",
                     lambda s: row_bar_top(s) == 260 + 52 * 5 and scroll_cues(s, True, 0))
    finally:
        rooms.close()
    session.end("Cyril")


def founder_on_a_network(session):
    """A founder whose computer has a classroom address sees it in the lobby. The program runs in
    a network of its own with one card at 10.77.0.12 (a veth pair that leads nowhere), so nothing
    it sends leaves that namespace; X is reached through its socket file."""
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        print("SKIPPED: founder_on_a_network needs root, unshare and ip to give the founder a "
              "network card", flush=True)
        return
    setup = ("ip link set lo up && ip link add tl0 type veth peer name tl1 && "
             "ip addr add 10.77.0.12/24 dev tl0 && ip link set tl1 up && ip link set tl0 up && "
             'exec "$0"')
    dana = session.launch("Dana", ["unshare", "-n", "sh", "-c", setup])
    session.wait("Dana's name screen", None, name_screen)
    session.press(dana, "Return")
    session.wait("Dana's room list", None, lambda s: row_bar_top(s) is not None)
    select_founding(session, dana)
    session.press(dana, "Return")
    # The address line in gold under the founder's line (446 + 44).
    session.wait("the founder's lobby naming 10.77.0.12", "13-founder-address.png",
                 lambda s: lobby_with_own_name(s) and
                 s.count_color(0, 490, SCREEN_W, 530, (255, 230, 90)) > 300)


def play(session):
    session.start_x()
    twelve_rooms(session)

    # The founder.
    eva = session.launch("Eva")
    session.wait("the name screen with the field box at y 320", "01-name.png", name_screen)
    session.press(eva, "Return")
    session.wait("the room list with a highlighted row", "02-rooms.png",
                 lambda s: row_bar_top(s) is not None and not name_screen(s))
    select_founding(session, eva)
    bar = row_bar_top(session.shot())
    session.press(eva, "Return")
    session.wait("the lobby of the new room with the own name in mint", "03-lobby.png",
                 lobby_with_own_name)
    session.press(eva, "Return")
    session.wait("the founder's map view under the top bar", "04-map.png", map_view)
    print(f"    (the founding row was at y {bar})", flush=True)

    # A second player on the same computer: finds the room, then types its address.
    adam = session.launch("Adam")
    session.wait("the second name screen", "05-second-name.png", name_screen)
    session.press(adam, "Return")
    # On a network of loopback alone the finder does not list a room of this same computer (it
    # hides 127.0.0.1 when that is an own address), so the room is reached by its address.
    first = session.wait("the second program's room list", "06-second-rooms.png",
                         lambda s: row_bar_top(s) is not None and not name_screen(s))
    session.wait("after 3 s the empty list tells the child to ask for the address",
                 "06-second-rooms-guide.png",
                 lambda s: s.count_color(0, 474, SCREEN_W, 540, CREAM) > 200)
    session.press(adam, "Up")
    session.wait("'Napsat adresu ručně' selected (the last row)", "07-second-choose-addr.png",
                 lambda s: row_bar_top(s) not in (None, row_bar_top(first)))
    session.press(adam, "Return")
    session.wait("the address screen with its field at y 370", "08-second-addr.png", addr_screen)
    # An address where nothing answers: the window shows that it is connecting, keeps taking
    # keys, and Esc cancels.
    silent, keep = silent_address()
    try:
        session.type(adam, silent)
        session.press(adam, "Return")
        shot = session.wait("connecting to an address that does not answer", "08-connecting.png",
                            lambda s: addr_screen(s) and
                            s.count_color(0, 505, SCREEN_W, 540, MINT) > 100)
        typed = typed_text(shot)
        session.press(adam, "BackSpace", "BackSpace", "BackSpace", "BackSpace", "Escape")
        session.wait("the dial cancelled by Esc, the Backspaces pressed meanwhile kept",
                     "08-connecting-cancelled.png",
                     lambda s: addr_screen(s) and typed_text(s) < typed - 100 and
                     s.count_color(0, 505, SCREEN_W, 540, MINT) == 0)
        session.press(adam, *["BackSpace"] * (len(silent) - 4))
    finally:
        for k in keep:
            k.close()
    # xdotool returns once every key went to the X server; the program takes them in one tick.
    session.type(adam, "127.0.0.1")
    session.wait("the typed address in the field", "09-second-typed.png",
                 lambda s: addr_screen(s) and typed_text(s) > 250)
    session.press(adam, "Return")
    session.wait("the second player's map view of the running round", "10-second-map.png",
                 map_view)

    # The leave question over the map, then back to the room list.
    session.press(adam, "Escape")
    session.wait("the coral leave band across y 350 to 450", "11-second-ask.png",
                 lambda s: s.box(0, 350, SCREEN_W, 100, CORAL))
    session.press(adam, "a")
    session.wait("back on the room list after leaving", "12-second-left.png",
                 lambda s: row_bar_top(s) is not None)
    session.alive()
    founder_on_a_network(session)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--program", required=True, help="the tunelov-dovu executable")
    ap.add_argument("--shots", required=True, help="folder for the screenshots")
    ap.add_argument("--timeout", type=float, default=20, help="seconds allowed per step")
    ap.add_argument("--any-exit", action="store_true",
                    help="accept any exit status when the windows are closed at the end")
    args = ap.parse_args()

    missing = [t for t in ("Xvfb", "xdotool", "import") if shutil.which(t) is None]
    if missing:
        print(f"SKIP: {', '.join(missing)} not installed (scripts/deps installs them)")
        return SKIP
    if not os.access(args.program, os.X_OK):
        print(f"FAIL: {args.program} is not an executable")
        return 1
    os.makedirs(args.shots, exist_ok=True)
    for old in os.listdir(args.shots):
        if old.endswith(".png") or old.endswith(".log"):
            os.remove(os.path.join(args.shots, old))

    session = Session(args.program, args.shots, args.timeout, not args.any_exit)
    # ctest ends a test that runs too long with SIGTERM: clean up then too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    failure = None
    try:
        play(session)
    except Failed as e:
        failure = str(e)
    finally:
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

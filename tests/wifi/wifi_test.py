#!/usr/bin/env python3
"""A classroom on Wi-Fi made of network namespaces, played with the real programs.

    room   10.79.1.1 to the bots, 10.79.2.1 to the child    tunelov-server --room
    bots   10.79.1.2                 tunelov-bot --count 29, and wifi_probe --watch (the reference)
    relay  no address                wifi_relay between its two veth ends
    child  10.79.2.2                 wifi_probe, the measured child

The child's link runs room - veth - relay - veth - child; the relay delays, jitters, loses and
reorders frames each way, and drops everything during an outage. For each link profile the room
starts a round, the child joins it and walks for a short while. The reference, an
observer on the bots' good link, says when the room sent each state, so the child's lag behind the
room is the difference of the two arrival times of the same bots' positions. The child also draws
the other animals as the window does (client::Interp) and counts their jumps: a drawn move of more
than one square from one 60 Hz frame to the next. The first three links
are the Wi-Fi the players complained about; the fourth is also slower than the stream of ticks.

Checked: the child is never dropped; on the link slower than the stream it lags at most
BEHIND_SLOW_LINK behind the room; on each lossy link its drawn own animal never jumps back by
more than one square; after an outage of 3 s, and of 10 s (long enough for the room to have
dropped the silent connection), it plays again (a step taken after the link returned comes back in
a tick) within RECOVER_WITHIN of the link's return, with no key but the held arrow.
The figures of every profile are printed as a table, with how often a fresh connection took the
seat over. Every namespace is removed at the end, also when a check
fails or the test is killed.

Exit status: 0 passed, 1 failed, 77 skipped (no namespaces or no root here).
"""

import argparse
import atexit
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
BOTS = 29
ROOM_BOTS, BOTS_ADDR = "10.79.1.1", "10.79.1.2"
ROOM_CHILD, CHILD_ADDR = "10.79.2.1", "10.79.2.2"
FREEZE = 0.25  # s between two ticks that a child sees as the game standing still
OUTAGE_AT = 8.0  # s after the relay starts
# TCP backs off after losses: a segment lost in the outage is sent again after 0.2, 0.4, 0.8,
# 1.6, 3.2 s, so the old connection may stay silent for 3 s after the link returns. The child
# does not wait for it: after a second without ticks it dials a fresh connection every 0.25 s and
# takes its seat over, which gets through a round trip after the link is back; the steps the room
# never took go again on it. When the room's side happens to resend first, the ticks come back at
# once, but the child's own steps would still wait out its side's back-off: the dialling goes on
# while they stay unconfirmed, and takes the seat over all the same.
RECOVER_WITHIN = 2.0
# On a link slower than the stream the room merges what the child has not taken; only the little
# the kernel may hold unsent, the link's own queue and its losses stand between them: about 2.5 s,
# plus up to 4 s when a resend is lost and TCP backs off (10-11 s when the kernel held twenty
# seconds of ticks).
BEHIND_SLOW_LINK = 8.0


class Profile:
    def __init__(self, name, relay, seconds, outage=0.0):
        self.name, self.relay, self.seconds, self.outage = name, relay, seconds, outage
        if outage:
            self.relay = relay + ["--outage-at", str(OUTAGE_AT), "--outage-for", str(outage)]


PROFILES = [
    Profile("30±10 ms", ["--delay", "30", "--jitter", "10"], 30),
    Profile("120±40 ms 2% loss", ["--delay", "120", "--jitter", "40", "--loss", "2"], 30),
    Profile("250±80 ms 5% loss reorder",
            ["--delay", "250", "--jitter", "80", "--loss", "5", "--reorder", "20"], 30),
    # Slower than the room's stream to one child (about 290 kbit/s with 30 players): the case in
    # which a room must merge what a child cannot take in time.
    Profile("250±80 ms 5% 200 kbit/s",
            ["--delay", "250", "--jitter", "80", "--loss", "5", "--reorder", "20",
             "--rate", "200"], 25),
    Profile("30±10 ms 3 s outage", ["--delay", "30", "--jitter", "10"], 20, outage=3.0),
    Profile("30±10 ms 10 s outage", ["--delay", "30", "--jitter", "10"], 26, outage=10.0),
]


class Failed(Exception):
    pass


def run(*args, check=True):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=30)
    if check and r.returncode != 0:
        raise Failed(f"{' '.join(args)}: {r.stderr.strip()}")
    return r


class Lines:
    """Collects a program's output lines on a thread of its own."""

    def __init__(self, proc):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(proc,), daemon=True).start()

    def _read(self, proc):
        for line in proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def all(self):
        with self.lock:
            return list(self.lines)

    def wait(self, what, text, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if any(text in line for line in self.all()):
                return
            time.sleep(0.05)
        raise Failed(f"{what}: no \"{text}\" within {limit} s: {self.all()[-5:]}")


class Classroom:
    """The namespaces, links and programs; close() removes everything."""

    def __init__(self, args):
        tag = f"tw{os.getpid()}"
        self.ns = {name: f"{tag}{name}" for name in ("room", "bots", "relay", "child")}
        self.args = args
        self.made = []
        self.procs = []

    def link(self, a, a_if, b, b_if):
        run("ip", "-n", self.ns[a], "link", "add", a_if, "type", "veth", "peer", "name", b_if,
            "netns", self.ns[b])
        for ns, name in ((a, a_if), (b, b_if)):
            run("ip", "-n", self.ns[ns], "link", "set", name, "up")

    def build(self):
        for ns in self.ns.values():
            run("ip", "netns", "add", ns)
            self.made.append(ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        self.link("room", "bots0", "bots", "room0")
        self.link("room", "wifi0", "relay", "ra")
        self.link("child", "wifi0", "relay", "rb")
        for ns, dev, addr in (("room", "bots0", ROOM_BOTS), ("bots", "room0", BOTS_ADDR),
                              ("room", "wifi0", ROOM_CHILD), ("child", "wifi0", CHILD_ADDR)):
            run("ip", "-n", self.ns[ns], "addr", "add", f"{addr}/24", "dev", dev)
        # Whole frames with their checksums, so that the relay can pass them on as they are.
        for ns in ("room", "child"):
            run("ip", "netns", "exec", self.ns[ns], self.args.relay, "--plain", "wifi0")

    def start(self, ns, *cmd, stdin=None):
        p = subprocess.Popen(["ip", "netns", "exec", self.ns[ns], *cmd], stdin=stdin,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []
        for ns in reversed(self.made):
            run("ip", "netns", "del", ns, check=False)
        self.made = []


def read_log(path):
    """The probe's log as a list of (kind, time, fields)."""
    events = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2:
                events.append((parts[0], float(parts[1]), parts[2:]))
    return events


def first_seen(ref):
    seen = {}
    for kind, t, f in ref:
        if kind == "T":
            seen.setdefault(f[2], t)
    return seen


def recovery(events, back):
    """Seconds from the link's return to the first tick that carries a step sent after it."""
    first_step = {}
    for kind, t, f in events:
        if kind == "S" and t >= back:
            first_step.setdefault(f[0], int(f[1]))
    for kind, t, f in events:
        if kind == "T" and t >= back and f[0] in first_step and int(f[3]) >= first_step[f[0]]:
            return t - back
    return None


def figures(events, ref_seen, begin, end, back=None):
    ticks = [(t, f) for kind, t, f in events if kind == "T" and begin <= t <= end]
    span = max(end - begin, 1e-9)
    times = [begin] + [t for t, _ in ticks]
    gaps = [b - a for a, b in zip(times, times[1:])]
    behind = [t - ref_seen[f[2]] for t, f in ticks if f[2] in ref_seen]
    fixes = [abs(int(f[0])) + abs(int(f[1])) for kind, t, f in events
             if kind == "C" and begin <= t <= end]
    return {
        "ticks/s": sum(int(f[1]) for _, f in ticks) / span,
        "freezes/min": sum(g > FREEZE for g in gaps) * 60 / span,
        "max gap s": max(gaps, default=span),
        "behind med s": statistics.median(behind) if behind else None,
        "behind max s": max(behind, default=None),
        "drops": sum(kind == "D" for kind, _, _ in events),
        "takeovers": sum(kind == "K" and begin <= t <= end for kind, t, _ in events),
        "jumps/min": sum(kind == "J" and begin <= t <= end for kind, t, _ in events) * 60 / span,
        "corrections": len(fixes),
        "max fix": max(fixes, default=0),
        "recover s": recovery(events, back) if back is not None else None,
        "seconds": span,
        "held up": [float(f[0]) for kind, t, f in events if kind == "L" and begin <= t <= end],
    }


def play(room, server, profile, tmp):
    relay = room.start("relay", room.args.relay, "--a", "ra", "--b", "rb", *profile.relay)
    relay_out = Lines(relay)
    relay_out.wait("the relay", "relay start", 5)
    # A fresh round that the child then joins: a round started under a walking child would carry
    # a step sent in the old round into the new one, which is no fault of the link.
    asked = time.monotonic()
    server.stdin.write("start\n")
    server.stdin.flush()
    log = os.path.join(tmp, f"child{PROFILES.index(profile)}.log")
    probe = room.start("child", room.args.probe, "--addr", ROOM_CHILD, "--log", log,
                       "--seconds", str(profile.seconds + 1))
    Lines(probe).wait(f"the child on {profile.name}", "ready", 25)
    try:
        probe.wait(timeout=profile.seconds + 40)
    except subprocess.TimeoutExpired:
        raise Failed(f"the child on {profile.name} did not end")
    relay.terminate()
    relay.wait(timeout=10)
    time.sleep(0.1)  # the reader thread takes the relay's last lines
    events = read_log(log)
    begin = next((t for kind, t, _ in events if kind == "G" and t >= asked), None)
    if begin is None:
        raise Failed(f"{profile.name}: the child never played the round the room started")
    end = next((t for kind, t, _ in events if kind == "E" and t > begin), events[-1][1])
    back = link_back(events, begin, end, profile.outage) if profile.outage else None
    return begin, end, back, events, [l for l in relay_out.all() if l.startswith("relay ")]


def link_back(events, begin, end, outage):
    """When the link came back, as the child lived it: the outage's length after the last tick
    before the longest silence. On a 30 ms link a tick reaches the child within about 50 ms of
    the link going, so this errs by that much on the strict side. The relay's own schedule
    (its start plus OUTAGE_AT) was once seen to lie two seconds before the silence the child
    actually had, which would have counted those two seconds as recovery."""
    ticks = [t for kind, t, _ in events if kind == "T" and begin <= t <= end]
    gaps = [(b - a, a) for a, b in zip(ticks, ticks[1:])]
    if not gaps:
        return None
    return max(gaps)[1] + outage


def fmt(v, form):
    return "—" if v is None else format(v, form)


def table(rows):
    cols = [("ticks/s", ".1f"), ("freezes/min", ".1f"), ("max gap s", ".2f"),
            ("behind med s", ".2f"), ("behind max s", ".2f"), ("jumps/min", ".1f"), ("drops", "d"), ("takeovers", "d"),
            ("corrections", "d"), ("max fix", "d"), ("recover s", ".2f")]
    head = f"{'link':28}" + "".join(f"{c:>13}" for c, _ in cols)
    print(head)
    for name, fig in rows:
        print(f"{name:28}" + "".join(f"{fmt(fig[c], s):>13}" for c, s in cols))


def check(rows):
    problems = []
    for name, fig in rows:
        if fig["ticks/s"] <= 0:
            problems.append(f"{name}: the child received no tick")
        if fig["drops"]:
            problems.append(f"{name}: the room dropped the child {fig['drops']} times")
        behind = fig["behind max s"]
        if "kbit/s" in name and (behind is None or behind > BEHIND_SLOW_LINK):
            problems.append(f"{name}: the child lagged {fmt(behind, '.2f')} s behind the room "
                            f"(at most {BEHIND_SLOW_LINK} s)")
        # Also after the outage: the client takes no step the room's full queue would drop.
        if fig["max fix"] > 1:
            problems.append(f"{name}: the own animal jumped back {fig['max fix']} squares")
    for name, fig in rows:
        if name.endswith("outage"):
            r = fig["recover s"]  # None also when no silence was found at all
            if r is None or r > RECOVER_WITHIN:
                problems.append(f"{name}: playing again took {fmt(r, '.2f')} s after the link "
                                f"returned (at most {RECOVER_WITHIN} s)")
    if problems:
        raise Failed("; ".join(problems))


def classroom(room, tmp):
    a = room.args
    server = room.start("room", a.server, "--room", "Třída na Wi-Fi", stdin=subprocess.PIPE)
    Lines(server)
    time.sleep(0.5)
    profiles = [p for p in PROFILES if a.only is None or a.only in p.name]
    total = sum(p.seconds + 10 for p in profiles) + 30
    room.start("bots", a.bot, "--count", str(BOTS), "--seconds", str(total), ROOM_BOTS)
    ref_log = os.path.join(tmp, "reference.log")
    ref = room.start("bots", a.probe, "--watch", "--name", "Vzor", "--addr", ROOM_BOTS,
                     "--log", ref_log, "--seconds", str(total))
    Lines(ref).wait("the reference", "ready", 10)
    time.sleep(1)  # the bots join
    runs = []
    for profile in profiles:
        runs.append((profile, play(room, server, profile, tmp)))
    ref_seen = first_seen(read_log(ref_log))
    rows = []
    for profile, (begin, end, back, events, relay_lines) in runs:
        rows.append((profile.name, figures(events, ref_seen, begin, end, back)))
        fig = rows[-1][1]
        late = fig["held up"]
        print(f"{profile.name}: {fig['seconds']:.1f} s played; the probe was held up {len(late)} "
              f"times (at most {max(late, default=0):.2f} s); " + "; ".join(relay_lines))
    table(rows)
    check(rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("server", "bot", "relay", "probe"):
        ap.add_argument(f"--{name}", required=True)
    ap.add_argument("--logs", help="keep the probes' logs in this folder")
    ap.add_argument("--only", help="play only the links whose names contain this text")
    args = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)  # ctest keeps what came before a time-out

    if shutil.which("ip") is None:
        print("SKIP: the ip command (iproute2) is not installed")
        return SKIP
    if os.geteuid() != 0:
        print("SKIP: the relay's raw packet sockets and the namespaces need root")
        return SKIP
    probe = f"tw{os.getpid()}probe"
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode != 0:
        print(f"SKIP: network namespaces cannot be made here ({r.stderr.strip()})")
        return SKIP
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)

    room = Classroom(args)
    atexit.register(room.close)
    # ctest ends a test that runs too long with SIGTERM: the namespaces go then too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    started = time.monotonic()
    try:
        with tempfile.TemporaryDirectory(prefix="tunelov-wifi-") as tmp:
            room.build()
            classroom(room, args.logs or tmp)
    except Failed as e:
        print(f"FAIL: {e}")
        return 1
    finally:
        room.close()
        print(f"wall time {time.monotonic() - started:.0f} s")
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A classroom network made of network namespaces, played with the real programs.

Builds a bridge namespace with two bridges (two subnets, 10.77.1.0/24 and 10.77.2.0/24, which
exist only inside these namespaces) and four computers joined to them by veth pairs:

    A  10.77.1.1               founds a room with tunelov-server
    B  10.77.1.2 + 10.77.2.2   two network cards; runs the room finder
    C  10.77.1.3               runs a bot; later a room behind a firewall that drops UDP 4748
    D  10.77.2.4               founds a room on the second subnet

and checks what a class relies on: B lists A's room within 2 s with its name, player count and
phase; a bot on C joins A by its LAN address and the count changes; the address A prints at
start-up can be joined from B; B hears rooms on both of its subnets; a room that quits vanishes
from B's list within 5 s; a room whose computer drops UDP 4748 is not listed but can be joined by
address. Every namespace is removed at the end, also when a check fails or the test is killed.

Exit status: 0 passed, 1 failed, 77 skipped (namespaces cannot be made here).
"""

import argparse
import atexit
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

SKIP = 77
SUBNET1 = "10.77.1"
SUBNET2 = "10.77.2"


class Failed(Exception):
    pass


def run(*args, check=True):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=30)
    if check and r.returncode != 0:
        raise Failed(f"{' '.join(args)}: {r.stderr.strip()}")
    return r


class Classroom:
    """The namespaces and the programs in them; close() removes everything."""

    def __init__(self, slow):
        tag = f"tl{os.getpid()}"
        self.bridge = f"{tag}br"
        self.pcs = {name: f"{tag}{name}" for name in "abcd"}
        self.made = []
        self.procs = []
        self.slow = slow

    def ns(self, pc):
        return self.pcs[pc]

    def build(self):
        for ns in [self.bridge, *self.pcs.values()]:
            run("ip", "netns", "add", ns)
            self.made.append(ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        for br in ("br1", "br2"):
            run("ip", "-n", self.bridge, "link", "add", br, "type", "bridge")
            run("ip", "-n", self.bridge, "link", "set", br, "up")
        cards = [("a", "br1", f"{SUBNET1}.1"), ("b", "br1", f"{SUBNET1}.2"),
                 ("b", "br2", f"{SUBNET2}.2"), ("c", "br1", f"{SUBNET1}.3"),
                 ("d", "br2", f"{SUBNET2}.4")]
        for i, (pc, br, addr) in enumerate(cards):
            inside, outside = f"eth{br[-1]}", f"p{i}{pc}"
            run("ip", "-n", self.ns(pc), "link", "add", inside, "type", "veth", "peer", "name",
                outside, "netns", self.bridge)
            run("ip", "-n", self.bridge, "link", "set", outside, "master", br)
            run("ip", "-n", self.bridge, "link", "set", outside, "up")
            run("ip", "-n", self.ns(pc), "addr", "add", f"{addr}/24", "brd", "+", "dev", inside)
            run("ip", "-n", self.ns(pc), "link", "set", inside, "up")

    def start(self, pc, *cmd, stdin=None):
        p = subprocess.Popen(["ip", "netns", "exec", self.ns(pc), *cmd], stdin=stdin,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             errors="replace")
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


class Lines:
    """Collects a program's output lines on a thread of its own."""

    def __init__(self, proc):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(proc,), daemon=True)
        self.thread.start()

    def _read(self, proc):
        for line in proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def all(self):
        with self.lock:
            return list(self.lines)


class Finder:
    """The finder on B: its latest list as {addr: (players, phase, name)}."""

    def __init__(self, room):
        self.proc = room.start("b", room.args.finder, "600", stdin=subprocess.PIPE)
        self.out = Lines(self.proc)

    def rooms(self):
        lines = self.out.all()
        if not lines:
            return {}
        _, _, body = lines[-1].partition(" ")
        found = {}
        for entry in filter(None, body.split(";")):
            addr, players, phase, name = entry.split(",", 3)
            found[addr] = (int(players), phase, name)
        return found

    def wait(self, what, limit, cond):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failed("the finder ended: " + "\n".join(self.out.all()[-5:]))
            if cond(self.rooms()):
                return time.monotonic() - (deadline - limit)
            time.sleep(0.05)
        raise Failed(f"{what}: not within {limit:.1f} s; B lists {self.rooms()}")


def namespaces_refused():
    """Why no network namespace can be made here (the system's words), or None."""
    probe = f"tl{os.getpid()}probe"
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode != 0:
        return r.stderr.strip() or "ip netns add failed"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def host(room, pc, name):
    p = room.start(pc, room.args.server, "--room", name, stdin=subprocess.PIPE)
    return p, Lines(p)


def bot(room, pc, addr, seconds, count=1):
    return room.start(pc, room.args.bot, "--count", str(count), "--seconds", str(seconds), addr)


def classroom(room):
    slow = room.slow
    finder = Finder(room)
    a, a_out = host(room, "a", "Třída A")
    d, _ = host(room, "d", "Třída D")
    a_addr = f"{SUBNET1}.1:4747"
    d_addr = f"{SUBNET2}.4:4747"

    took = finder.wait("A's room listed on B with its name, no players and the lobby", 2 * slow,
                       lambda r: r.get(a_addr) == (0, "lobby", "Třída A"))
    print(f"ok  A's room listed on B after {took:.2f} s")
    finder.wait("D's room on B's second card", 2 * slow,
                lambda r: r.get(d_addr) == (0, "lobby", "Třída D"))
    print("ok  B, with two cards, lists rooms on both subnets:", sorted(finder.rooms()))

    # What A said before anyone joined: its start-up lines.
    startup = a_out.all()
    c = bot(room, "c", f"{SUBNET1}.1", 6 * slow, count=2)
    finder.wait("the count of A's room after two bots on C joined", 4 * slow,
                lambda r: r.get(a_addr, (0,))[0] == 2)
    print("ok  two bots on C joined A by its LAN address; B lists 2 players")
    if c.wait(timeout=30 * slow) != 0:
        raise Failed("the bots on C lost A's room: " + c.stdout.read())

    # The address A tells its founder: every LAN address it prints must be one B can join.
    printed = sorted({ip for line in startup
                      for ip in re.findall(r"\b(?:\d{1,3}\.){3}\d{1,3}\b", line)
                      if not ip.startswith("127.")})
    if printed:
        for ip in printed:
            if bot(room, "b", ip, 1).wait(timeout=30 * slow) != 0:
                raise Failed(f"A printed {ip}, and B cannot join it")
        print("ok  B joins the address A printed at start-up:", printed)
    else:
        print("--  A printed no LAN address at start-up; nothing to check there:", startup)

    # A room whose computer drops everything to UDP 4748: not heard, but reachable by address.
    c_room = None
    nft = shutil.which("nft")
    rule = ["ip", "netns", "exec", room.ns("c"), nft or "nft", "-f", "-"] if nft else None
    blocked = bool(nft) and subprocess.run(
        rule, input="table inet wall {\n chain in {\n type filter hook input priority 0;\n"
                    " udp dport 4748 drop\n }\n}\n",
        capture_output=True, text=True).returncode == 0
    if blocked:
        c_room, _ = host(room, "c", "Za zdí")
        c_addr = f"{SUBNET1}.3:4747"
        time.sleep(3 * slow)  # three rounds of probes
        if c_addr in finder.rooms():
            raise Failed("a room behind a firewall that drops UDP 4748 was listed")
        if bot(room, "b", f"{SUBNET1}.3", 1).wait(timeout=30 * slow) != 0:
            raise Failed("the room behind the firewall could not be joined by its address")
        print("ok  a room that drops UDP 4748 is not listed and is joined by its address")
    else:
        print("--  no nft (nftables) or no netfilter here; the firewall check is left out")

    a.stdin.write("quit\n")
    a.stdin.flush()
    took = finder.wait("A's room gone from B's list after it quit", 5,
                       lambda r: a_addr not in r and d_addr in r)
    print(f"ok  A's room vanished from B's list {took:.2f} s after it quit")
    for p in (d, c_room):
        if p:
            p.stdin.write("quit\n")
            p.stdin.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--bot", required=True)
    ap.add_argument("--finder", required=True)
    ap.add_argument("--slow", type=float, default=1, help="time limits are multiplied by this")
    args = ap.parse_args()

    if shutil.which("ip") is None:
        print("SKIP: the ip command (iproute2) is not installed")
        return SKIP
    refused = namespaces_refused()
    if refused:
        print(f"SKIP: network namespaces cannot be made here ({refused})")
        return SKIP

    room = Classroom(args.slow)
    room.args = args
    atexit.register(room.close)
    # ctest ends a test that runs too long with SIGTERM: the namespaces go then too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        room.build()
        classroom(room)
    except Failed as e:
        print(f"FAIL: {e}")
        return 1
    finally:
        room.close()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The headless host's cost per tick with 100 bots, the Linux build beside the Windows build
under Wine, on this machine.

For each host program: a private network namespace with loopback alone, the host in it (the
Windows one with a Wine prefix and Wine server of its own, started inside the namespace, since
Wine's server opens the sockets), 100 Linux bots joined, a round started from the host's console,
then a quiet stretch measured: the CPU time of every process in the namespace but the bots' (for
Wine that includes its server, which carries every socket call), and the ticks per second the bots
received. Prints one line per host and the ratio of CPU per tick.

Usage: bench/host_under_wine.py --server build/bin/tunelov-server \\
           --wine-server build-windows/bin/tunelov-server.exe --bot build/bin/tunelov-bot \\
           [--bots 100] [--seconds 20] [--prefix /tmp/tunelov-bench-wine]
"""

import argparse
import os
import re
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return 0.0


def namespace_pids(ns):
    out = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout
    return {int(p) for p in out.split()}


def measure(name, host_cmd, args, wine_prefix=None):
    ns = f"tlbench{os.getpid()}{name}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    inside = ["ip", "netns", "exec", ns]
    subprocess.run([*inside, "ip", "link", "set", "lo", "up"], check=True)
    env = dict(os.environ)
    if wine_prefix:
        env.update(WINEPREFIX=wine_prefix, WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=")
        os.makedirs(wine_prefix, exist_ok=True)
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "env": env}
        subprocess.run(["wineserver", "-k"], **quiet)
        subprocess.run([*inside, "wineserver", "-p"], **quiet, check=True)
        subprocess.run([*inside, "wineboot", "-i"], **quiet, check=True)
    host = subprocess.Popen([*inside, *host_cmd, "--room", "Bench"], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                            text=True)
    try:
        time.sleep(3 if wine_prefix else 1)
        total = args.seconds + 10
        bots = subprocess.Popen([*inside, args.bot, "--count", str(args.bots), "--seconds",
                                 str(total), "127.0.0.1"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        time.sleep(4)
        host.stdin.write("start\n")
        host.stdin.flush()
        time.sleep(3)  # the start message and the first ticks
        skip = {bots.pid} | {int(p) for p in subprocess.run(
            ["pgrep", "-P", str(bots.pid)], capture_output=True, text=True).stdout.split()}
        pids = namespace_pids(ns) - skip
        before = sum(cpu_seconds(p) for p in pids)
        t0 = time.monotonic()
        time.sleep(args.seconds)
        pids = namespace_pids(ns) - skip
        used = sum(cpu_seconds(p) for p in pids) - before
        wall = time.monotonic() - t0
        out, _ = bots.communicate(timeout=total + 60)
        rates = re.search(r"nejméně ([0-9.]+), medián ([0-9.]+)", out)
        low, median = (float(rates.group(1)), float(rates.group(2))) if rates else (0.0, 0.0)
        per_tick_ms = 1000 * used / (wall * median) if median else float("inf")
        print(f"{name:8s} host CPU {100 * used / wall:5.1f} % of a core, bots got "
              f"{median:.1f} ticks/s (least {low:.1f}), {per_tick_ms:.2f} ms of CPU per tick",
              flush=True)
        return per_tick_ms, median
    finally:
        host.stdin.write("quit\n")
        host.stdin.flush()
        try:
            host.wait(timeout=30)
        except subprocess.TimeoutExpired:
            host.kill()
        if wine_prefix:
            subprocess.run([*inside, "wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", ns])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--wine-server", required=True)
    ap.add_argument("--bot", required=True)
    ap.add_argument("--bots", type=int, default=100)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--prefix", default="/tmp/tunelov-bench-wine")
    args = ap.parse_args()
    linux, _ = measure("linux", [args.server], args)
    wine, _ = measure("wine", ["wine", args.wine_server], args, wine_prefix=args.prefix)
    print(f"ratio   {wine / linux:.2f} (Wine's CPU per tick over Linux's)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

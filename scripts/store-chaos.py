#!/usr/bin/env python3
"""Chaos run of the serial store: several stations program boards into one store while
signals rain on them, then the store is checked. A benchmark of robustness, not a test of
CI: it runs for as long as it is told and reports counts.

Each station is a sorbel-cli line (--repeat, --run, a serial number per board, a log of its
own) on a sorbel-target of its own whose boards go away after the run command and come back
fresh. Every CHAOS_PAUSE a random station gets one of: SIGKILL (started again at once),
SIGSTOP and SIGCONT a while later (a station stopped in the middle of anything, as Ctrl-Z or a
suspended laptop does), or SIGINT, SIGTERM or SIGHUP (started again once it has ended).
At the end every station is stopped with SIGTERM and the store is read:
  - no number is recorded as used by two boards;
  - no number recorded as used by a board is void or free in the numbers table;
  - numbers still reserved by a station that is gone (the next line voids them) are counted.

Usage: scripts/store-chaos.py [--build build/test] [--seconds 120] [--stations 6]
                              [--store sqlite|postgresql|both] [--seed N]
The PostgreSQL run starts a throw-away cluster (Debian's server programs, as the postgres
user when run as root, on a Unix socket in a folder under /tmp) and stops it at the end.
"""
import argparse
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PG_BIN = Path("/usr/lib/postgresql/15/bin")
CHAOS_PAUSE = (0.2, 1.0)  # seconds between two blows, at random
STOP_HELD = (0.5, 6.0)    # how long a stopped station stays stopped


class Station:
    def __init__(self, index, build, store, folder):
        self.index = index
        self.build = build
        self.store = store
        self.log = folder / f"station{index}.log"
        self.target = subprocess.Popen(
            [str(build / "bin" / "sorbel-target"), "--away-ms", "100"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = self.target.stdout.readline().strip()
        self.line = None
        self.starts = 0

    def start(self):
        self.line = subprocess.Popen(
            [str(self.build / "bin" / "sorbel-cli"), "-p", self.port, "--run", "--repeat",
             "--serial", "0x0100", "--serial-store", self.store, "--station",
             f"chaos{self.index}", "--log", str(self.log), "-q",
             str(self.build / "bin" / "sample.hex")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True)
        self.starts += 1

    def running(self):
        return self.line is not None and self.line.poll() is None

    def stop(self):
        if self.line is not None and self.line.poll() is None:
            self.line.send_signal(signal.SIGCONT)
            self.line.send_signal(signal.SIGTERM)
            try:
                self.line.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.line.kill()
                self.line.wait()
        self.target.terminate()
        self.target.wait(timeout=10)


def run_chaos(build, store, seconds, stations, rng, folder):
    counts = {"SIGKILL": 0, "SIGSTOP": 0, "SIGINT": 0, "SIGTERM": 0, "SIGHUP": 0}
    exits = {}
    lines = [Station(i, build, store, folder) for i in range(1, stations + 1)]
    stopped = {}  # station index -> when it gets SIGCONT
    for s in lines:
        s.start()
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            time.sleep(rng.uniform(*CHAOS_PAUSE))
            now = time.monotonic()
            for index, until in list(stopped.items()):
                if now >= until:
                    lines[index - 1].line.send_signal(signal.SIGCONT)
                    del stopped[index]
            for s in lines:
                if not s.running() and s.index not in stopped:
                    status = s.line.wait()
                    exits[status] = exits.get(status, 0) + 1
                    s.start()
            s = rng.choice(lines)
            if s.index in stopped or not s.running():
                continue
            blow = rng.choice(["SIGKILL", "SIGSTOP", "SIGINT", "SIGTERM", "SIGHUP"])
            counts[blow] += 1
            if blow == "SIGSTOP":
                s.line.send_signal(signal.SIGSTOP)
                stopped[s.index] = now + rng.uniform(*STOP_HELD)
            else:
                s.line.send_signal(getattr(signal, blow))
    finally:
        for s in lines:
            s.stop()
    boards = sum(len(s.log.read_text().splitlines()) for s in lines if s.log.exists())
    return counts, exits, boards


def rows_sqlite(path):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    used = [r[0] for r in db.execute(
        "SELECT serial FROM boards WHERE serial_state = 'used'")]
    states = dict(db.execute("SELECT number, state FROM serial_numbers"))
    db.close()
    return used, states


def rows_postgres(location):
    def query(sql):
        out = subprocess.run([str(PG_BIN / "psql"), "-At", "-d", location, "-c", sql],
                             capture_output=True, text=True, check=True).stdout
        return [line.split("|") for line in out.splitlines() if line]
    used = [int(r[0]) for r in query("SELECT serial FROM boards WHERE serial_state = 'used'")]
    states = {int(r[0]): r[1] for r in query("SELECT number, state FROM serial_numbers")}
    return used, states


def check(build, store, used, states):
    seen, twice = set(), set()
    for number in used:
        (twice if number in seen else seen).add(number)
    not_used = sorted(n for n in seen if states.get(n) != "used")
    stats = subprocess.run([str(build / "bin" / "sorbel-cli"), "--stats", store, "--json"],
                           capture_output=True, text=True)
    gone = None
    if stats.returncode == 0:
        for line in stats.stdout.splitlines():
            event = json.loads(line)
            gone = event.get("reserved_by_gone_station", gone)
    return {"used": len(seen), "given twice": sorted(twice),
            "used on a board, not used in the store": not_used,
            "reserved by a station that is gone": gone}


def start_cluster():
    folder = Path(tempfile.mkdtemp(prefix="sorbel-pg-chaos-"))
    as_user = []
    if os.geteuid() == 0:
        shutil.chown(folder, "postgres")
        as_user = ["runuser", "-u", "postgres", "--"]
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(as_user + [str(PG_BIN / "initdb"), "-D", str(folder / "data"), "-A", "trust",
                              "-U", "postgres"], **quiet)
    subprocess.run(as_user + [str(PG_BIN / "pg_ctl"), "-D", str(folder / "data"), "-l",
                              str(folder / "server.log"), "-w", "-o",
                              f"-c listen_addresses='' -k {folder}", "start"], **quiet)

    def stop():
        subprocess.run(as_user + [str(PG_BIN / "pg_ctl"), "-D", str(folder / "data"), "-m",
                                  "fast", "-w", "stop"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(folder, ignore_errors=True)
    return f"postgresql:///postgres?host={folder}&user=postgres", stop


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/test")
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--stations", type=int, default=6)
    parser.add_argument("--store", choices=["sqlite", "postgresql", "both"], default="both")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    build = Path(args.build).resolve()
    rng = random.Random(args.seed)
    faults = 0
    for kind in (["sqlite", "postgresql"] if args.store == "both" else [args.store]):
        folder = Path(tempfile.mkdtemp(prefix="sorbel-chaos-"))
        stop_cluster = None
        try:
            if kind == "sqlite":
                store = str(folder / "line.db")
            else:
                store, stop_cluster = start_cluster()
            made = subprocess.run([str(build / "bin" / "sorbel-cli"), "--serial-store-create",
                                   store, "--serial-first", "1"], capture_output=True, text=True)
            if made.returncode != 0:
                sys.exit(f"{kind}: the store was not made: {made.stderr}")
            counts, exits, boards = run_chaos(build, store, args.seconds, args.stations, rng,
                                              folder)
            used, states = rows_sqlite(store) if kind == "sqlite" else rows_postgres(store)
            result = check(build, store, used, states)
            faults += len(result["given twice"]) + len(result["used on a board, not used in the store"])
            print(f"{kind}: {args.stations} stations, {args.seconds:.0f} s, {boards} boards "
                  f"logged; blows {counts}; exit statuses {dict(sorted(exits.items()))}")
            print(f"{kind}: {result}")
        finally:
            if stop_cluster:
                stop_cluster()
            shutil.rmtree(folder, ignore_errors=True)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()

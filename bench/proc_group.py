#!/usr/bin/env python3
"""Measures a group of processes left alone for a window: every process under the given roots
(their children too, as a panel's plugin wrappers or a bus's activated services), each one's
CPU time from its threads' schedstat, its voluntary context switches (each is one sleep that
ended), and at the end its PSS, RSS and USS (its private pages: what ending it would give
back, which unlike PSS does not move with what other programs on the machine map). Prints one
JSON object.

    proc_group.py SECONDS INTERVAL NAME=PID...

A NAME=PID pair names a root. GLib's and GTK's worker threads come and go, and a thread's counts
go with it, so the threads are read every quarter of a second and each one counts from its
first reading (or from zero, when it started inside the window) to its last: a thread that ends
loses at most its last quarter second, which for an idle worker is nothing."""
import json
import os
import sys
import time


def children_of():
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        table.setdefault(parent, []).append(int(entry))
    return table


def tree(root, table):
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(table.get(pid, []))
    return found


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def threads(pid):
    """{tid: (CPU nanoseconds, voluntary switches)} of the process's live threads."""
    found = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        sched = read(f"/proc/{pid}/task/{task}/schedstat")
        status = read(f"/proc/{pid}/task/{task}/status")
        if sched is None or status is None:
            continue
        switches = 0
        for line in status.splitlines():
            if line.startswith("voluntary_ctxt_switches:"):
                switches = int(line.split()[1])
        found[int(task)] = (int(sched.split()[0]), switches)
    return found


def memory(pid):
    pss = rss = uss = 0
    for line in (read(f"/proc/{pid}/smaps_rollup") or "").splitlines():
        if line.startswith("Pss:"):
            pss = int(line.split()[1])
        elif line.startswith(("Private_Clean:", "Private_Dirty:")):
            uss += int(line.split()[1])
    for line in (read(f"/proc/{pid}/status") or "").splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
    return pss, rss, uss


def main():
    seconds, interval = float(sys.argv[1]), float(sys.argv[2])
    roots = [(name, int(pid)) for name, pid in (arg.split("=", 1) for arg in sys.argv[3:])]

    def group():
        table = children_of()
        return [(name, pid) for name, root in roots for pid in tree(root, table)]

    first, last, owner = {}, {}, {}  # per (pid, tid)
    for name, pid in group():
        for tid, counts in threads(pid).items():
            first[(pid, tid)] = counts
    end = time.monotonic() + seconds
    while True:
        members = group()
        for name, pid in members:
            owner[pid] = name
            for tid, counts in threads(pid).items():
                first.setdefault((pid, tid), (0, 0))
                last[(pid, tid)] = counts
        if time.monotonic() >= end:
            break
        time.sleep(min(0.25, max(0.0, end - time.monotonic())))

    refreshes = seconds / interval
    per_process = {}
    for (pid, tid), (cpu, switches) in last.items():
        cpu0, switches0 = first[(pid, tid)]
        entry = per_process.setdefault(pid, [0, 0])
        entry[0] += cpu - cpu0
        entry[1] += switches - switches0
    processes = []
    for name, pid in members:
        cpu, switches = per_process.get(pid, (0, 0))
        pss, rss, uss = memory(pid)
        comm = (read(f"/proc/{pid}/comm") or "?").strip()
        processes.append({"root": name, "pid": pid, "comm": comm, "cpu_ms": cpu / 1e6,
                          "wakeups_per_refresh": switches / refreshes,
                          "pss_kb": pss, "rss_kb": rss, "uss_kb": uss})
    print(json.dumps({"seconds": seconds, "interval": interval, "processes": processes}))


main()

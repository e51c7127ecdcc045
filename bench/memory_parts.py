#!/usr/bin/env python3
"""One line of JSON: a process's memory now, in KiB, from /proc/PID/smaps.

    bench/memory_parts.py PID

pss, rss, uss (its private pages) and anon (its anonymous PSS, which no other program's
mappings move) as smaps_rollup has them, whether librsvg is mapped (GTK loads it to recolour a
symbolic SVG icon, and keeps it), and "parts": the PSS split by what holds it, so that a change
shows where it went:

  heap     the C heap (brk)
  anon     other anonymous pages: large allocations, thread stacks and arenas, caches of their own
  gtk      GTK and GDK's code and data
  libs     every other shared library, the meter's own executable and module included
  fonts    font files (FreeType maps them)
  caches   files read in place: fontconfig's, the icon themes' and the MIME database's caches
  shm      shared memory with the X server (MIT-SHM) or a compositor
"""
import json
import os
import re
import sys

HEADER = re.compile(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$")


def kind(name):
    base = os.path.basename(name.replace(" (deleted)", ""))
    if name == "[heap]":
        return "heap"
    if name == "" or name.startswith("["):  # the stacks, the vDSO
        return "anon"
    if name.startswith("/SYSV") or name.startswith("/dev/shm/") or name.startswith("/memfd:"):
        return "shm"
    if re.search(r"\.(ttf|otf|ttc|pfb|pcf(\.gz)?)$", base, re.I):
        return "fonts"
    if base.endswith(".cache") or re.search(r"\.cache-\d+$", base):
        return "caches"
    if base.startswith(("libgtk-3.so", "libgdk-3.so")):
        return "gtk"
    return "libs"


def measure(pid):
    parts = dict.fromkeys(("heap", "anon", "gtk", "libs", "fonts", "caches", "shm"), 0)
    name = ""
    svg = 0
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            header = HEADER.match(line)
            if header:
                name = header.group(1).strip()
                svg |= "librsvg" in name
            elif line.startswith("Pss:"):
                parts[kind(name)] += int(line.split()[1])
    rollup = {}
    with open(f"/proc/{pid}/smaps_rollup") as lines:
        for line in lines:
            key, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                rollup[key] = int(value.split()[0])
    return {"pss": rollup["Pss"], "rss": rollup["Rss"],
            "uss": rollup["Private_Clean"] + rollup["Private_Dirty"], "anon": rollup["Pss_Anon"],
            "librsvg": int(svg), "parts": parts}


if __name__ == "__main__":
    print(json.dumps(measure(int(sys.argv[1])), separators=(",", ":")))

#!/usr/bin/env python3
"""Prints the benchmark figures of one `bench/run` as one table, each against its target.

Reads the JSON files that bench/run wrote into the directory given as the only argument.
Times are medians of the repetitions (Google Benchmark's "median" aggregate)."""
import json
import os
import sys

out = sys.argv[1]


def load(name):
    path = os.path.join(out, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def medians(name):
    data = load(name)
    result = {}
    if not data:
        return result
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("error_occurred"):
            continue
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        entry = dict(b)
        entry["wall_s"] = b["real_time"] * scale
        entry["cpu_s"] = b["cpu_time"] * scale
        result[b["run_name"]] = entry
    return result


def find(table, prefix):
    for name, entry in table.items():
        if name == prefix or name.startswith(prefix + "/"):
            return entry
    return None


rows = []


def row(number, what, figure, target="", met=None):
    mark = "" if met is None else ("met" if met else "NOT met")
    rows.append((str(number), what, figure, target, mark))


def us(seconds):
    return f"{seconds * 1e6:,.1f} µs"


tick = medians("tick.json")
flows = medians("flows.json")
graph = medians("graph.json")

# 1. One refresh against its floor.
t, f = find(tick, "BM_Tick"), find(tick, "BM_Floor")
if t and f:
    ratio = t["cpu_s"] / f["cpu_s"]
    # Back to back with warm caches, the links rarely move between two refreshes: both skip the
    # TCP dump, and what is left is the meter's own work (texts, the title's picture). The goal
    # is the paced idle ratio of row 4.
    row(1, "refresh back to back, process CPU (all threads) / floor",
        f"{us(t['cpu_s'])} / {us(f['cpu_s'])} = {ratio:.2f}×")
    row(1, "refresh, wall time on the calling thread / floor",
        f"{us(t['wall_s'])} / {us(f['wall_s'])} = {t['wall_s'] / f['wall_s']:.2f}×")
for part, floor_name, label in (("BM_InterfaceCounters", "BM_FloorLinkDump", "interface list"),
                                ("BM_DefaultRoutes", "BM_FloorRoutes", "two default routes"),
                                ("BM_SocketCounters", "BM_FloorTcpDump", "socket statistics")):
    p, q = find(tick, part), find(tick, floor_name)
    if p and q:
        row(1, f"  {label} / its kernel request",
            f"{us(p['cpu_s'])} / {us(q['cpu_s'])} = {p['cpu_s'] / q['cpu_s']:.2f}×")

# 2. Scale with flows.
def ms(seconds):
    return f"{seconds * 1e3:,.1f} ms" if seconds >= 1e-3 else us(seconds)


def refresh_rows(tick, sock, floor):
    """One refresh with a TCP dump in it, its socket statistics alone and the bare dump."""
    if tick:
        row(2, "  one fresh refresh (melvar_tick waiting for its dump), wall / process CPU",
            f"{ms(tick['wall_s'])} / {ms(tick['cpu_s'])}", "≤ 200 ms", tick["wall_s"] <= 0.2)
    if sock:
        row(2, "  its socket statistics (a fresh answer), wall / process CPU",
            f"{ms(sock['wall_s'])} / {ms(sock['cpu_s'])}", "≤ 200 ms", sock["wall_s"] <= 0.2)
    if floor:
        row(2, "  bare kernel dump, same sockets (floor)", ms(floor["wall_s"]))
        if tick:
            row(2, "  one refresh / bare dump", f"{tick['wall_s'] / floor['wall_s']:.2f}×")


zero_ours, zero_ss = find(flows, "BM_SocketPath/0"), find(flows, "BM_SsTin/0")
for n in (1000, 10000, 50000, 100000):
    ours, ss, raw = (find(flows, f"BM_SocketPath/{n}"), find(flows, f"BM_SsTin/{n}"),
                     find(flows, f"BM_FloorTcpDump/{n}"))
    if not ours:
        row(2, f"{n:,} connections", "not run (see the run's output)")
        continue
    sockets = ours.get("sockets", 2 * n) or 2 * n
    per = (ours["wall_s"] - zero_ours["wall_s"]) / sockets if zero_ours else ours["wall_s"] / sockets
    row(2, f"{n:,} connections ({int(sockets):,} sockets): meter per socket", us(per),
        "≤ 2.5 µs", per <= 2.5e-6)
    if raw:
        row(2, f"  bare dump per socket, same sockets", us((raw["wall_s"] - find(flows, "BM_FloorTcpDump/0")["wall_s"]) / sockets))
    if ss and zero_ss:
        ss_per = (ss["wall_s"] - zero_ss["wall_s"]) / sockets
        row(2, f"  meter / `ss -tin` per socket ({us(ss_per)})", f"{per / ss_per:.2f}", "≤ 0.25",
            per / ss_per <= 0.25)
    if n == 100000:
        # One refresh as a whole, with a TCP dump in it (a loopback counter moved before each:
        # with none moving the meter skips the dump, shown last). Wall time decides: the next
        # refresh waits for the dump; process CPU is what it costs across threads.
        flow_tick, quiet = find(flows, f"BM_TickFlows/{n}"), find(flows, f"BM_TickFlowsQuiet/{n}")
        refresh_rows(flow_tick, ours, raw)
        if quiet:
            row(2, "  one refresh while no counter moves (dump skipped)", ms(quiet["wall_s"]))
# The same at 100,000 with flows the meter counts (not loopback by their addresses, in a network
# namespace of their own; root only): each also costs a flow-table lookup and a collector report.
counted = medians("flows_counted.json")
c_tick, c_ours, c_raw = (find(counted, "BM_TickFlows/100000"), find(counted, "BM_SocketPath/100000"),
                         find(counted, "BM_FloorTcpDump/100000"))
if c_tick or c_ours:
    sockets = int((c_ours or c_tick).get("sockets", 200000) or 200000)
    row(2, f"100,000 counted connections ({sockets:,} sockets, own namespace)", "")
    refresh_rows(c_tick, c_ours, c_raw)
    # The process's CPU split into the kernel's part and user space: the kernel's is the dump,
    # the same for the meter and the floor; the meter's own work is what it adds in user space.
    if c_tick and c_raw and "user_ms" in c_tick and "user_ms" in c_raw:
        row(2, "  one refresh, CPU in the kernel / in user space (floor's)",
            f"{c_tick['sys_ms']:,.1f} / {c_tick['user_ms']:,.1f} ms "
            f"({c_raw['sys_ms']:,.1f} / {c_raw['user_ms']:,.1f} ms)")
    # Where the kernel's time goes: the walk over its table alone, every socket described
    # without tcp_info, the meter's whole request (tcp_info holds the bytes).
    parts = [find(counted, f"BM_DumpParts/100000/{p}") for p in (2, 1, 0)]
    if all(parts):
        whole = parts[2]["wall_s"]
        row(2, "  the kernel's dump: table walk / sockets without tcp_info / whole",
            " / ".join(f"{ms(p['wall_s'])} ({p['wall_s'] / whole:.2f})" for p in parts))
elif load("flows.json"):
    row(2, "100,000 counted connections", "not run (needs root for a namespace of its own)")
# What a reading holds the main thread for at the refresh timer's rhythm (every second here),
# and how old the answer it takes is: a long dump runs on the statistics thread ahead of it.
for label, table in (("loopback", flows), ("counted", counted)):
    for n in (1000, 10000, 100000):
        r = find(table, f"BM_ReadingRhythm/{n}")
        if not r:
            continue
        held, held_max = r["wall_s"], r.get("held_ms_max", 0) / 1e3
        row(2, f"reading at a 1 s rhythm, {n:,} {label} connections: main thread held, median / max",
            f"{ms(held)} / {ms(held_max)}", "≤ 50 ms", held_max <= 0.05)
        row(2, f"  age of the answer it takes, median / max",
            f"{r.get('age_ms_median', 0):,.1f} / {r.get('age_ms_max', 0):,.1f} ms")
# The dump as the meter makes and reads it against the floor's bare dump with the same request
# (loopback sockets left out by the kernel's filter), with the socket messages one dump brings.
for label, table in (("loopback", flows), ("counted", counted)):
    for n in (5, 500, 5000, 50000, 100000):
        d, f = find(table, f"BM_MeterDump/{n}"), find(table, f"BM_FloorTcpDump/{n}")
        if not d or not f:
            continue
        row(2, f"meter's dump, {2 * n:,} {label} sockets: time / bare dump, messages",
            f"{ms(d['wall_s'])} / {ms(f['wall_s'])} = {d['wall_s'] / f['wall_s']:.2f}×, "
            f"{d.get('messages', 0):,.0f}")
c = find(flows, "BM_CollectorReports")
if c:
    ns = c["ns_per_report"] * 1e9 if c["ns_per_report"] < 1e-3 else c["ns_per_report"]
    row(2, "collector alone, 100,000 flows: per report", f"{ns:.0f} ns", "≤ 200 ns", ns <= 200)

# 3. Allocations.
for name, label, zero in (("BM_InterfaceCounters", "interface walk (melvar_counters)", True),
                          ("BM_GraphAppend", "graph append (melvar_graph)", True),
                          ("BM_DefaultRoutes", "two default-route lookups", False),
                          ("BM_SocketCounters", "socket statistics call + its query", False),
                          ("BM_DisplayNewTitle", "display with a new title (rendered)", False),
                          ("BM_Tick", "whole refresh", False)):
    e = find(tick, name)
    if e:
        threads = f" ({e['allocs_all_threads']:.1f} all threads)" if "allocs_all_threads" in e else ""
        row(3, f"heap allocations: {label}", f"{e['allocs']:.1f}{threads}",
            "0" if zero else "small, constant", (e["allocs"] == 0) if zero else None)
g = load("alloc_scale.json")
if g:
    row(3, f"whole refresh with {g['interfaces_few']} / {g['interfaces_many']} interfaces (tunnel counted)",
        f"{g['allocs_few']:.1f} / {g['allocs_many']:.1f}", "constant",
        g["allocs_many"] <= g["allocs_few"] + 0.5)

# 4. Idle: the meter, its paced floor and vnstatd in one window, at the meter's own interval.
idle, idle_floor, mem = load("idle.json"), load("idle_floor.json"), load("memory.json")
vnstat, syscalls = load("vnstat.json"), load("syscalls.json")
quiet, quiet_floor, quiet_vnstat = load("quiet_idle.json"), load("quiet_idle_floor.json"), load("quiet_vnstat.json")
side = []  # the side-by-side table, printed first
if idle:
    iv = idle["interval"]
    cpu = idle["cpu_percent_sched"]
    row(4, f"idle {idle['seconds']} s at {iv} s ({idle['ticks']} refreshes): CPU of one core",
        f"{cpu:.3f} % ({idle['cpu_ms_sched']:.1f} ms)")
    if idle_floor:
        f = idle_floor["cpu_percent"]
        row(4, "  / the paced floor, same window", f"{cpu:.3f} / {f:.3f} % = {cpu / f:.2f}×",
            "≤ 1.15×", cpu / f <= 1.15)
    if quiet and quiet_vnstat:
        q, v = quiet["cpu_percent_sched"], quiet_vnstat["cpu_percent_sched"]
        plain = quiet.get("diagnostics", 1) == 0  # run as a person runs it: no diagnostics file
        row(4, "  quiet namespace: / vnstatd at the same interval" + (" (no -diagnostics)" if plain else ""),
            f"{q:.4f} / {v:.4f} % = {q / v:.2f}×", "≤ 1.0×", q / v <= 1.005)
    w = idle["wakeups_all"]
    row(4, "wake-ups per refresh (main + statistics thread)",
        f"{w:.2f} ({idle['wakeups_main']:.2f} main)", "≤ 2", w <= 2.005)
    if syscalls:
        c = syscalls["main_per_refresh"]
        row(4, "system calls per refresh, main thread (with -diagnostics)",
            f"{c:.1f} ({syscalls['all_per_refresh']:.1f} all threads)", "≤ 15", c <= 15.05)
    mb = idle["vm_hwm_kb"] / 1024
    # Memory is judged as PSS: the system libraries' pages shared with other processes are not
    # the meter's. RSS stays beside it.
    pss = idle.get("pss_kb", 0) / 1024
    row(4, "idle PSS / peak RSS (VmHWM), headless", f"{pss:.1f} / {mb:.1f} MiB", "PSS ≤ 12 MiB",
        idle.get("pss_kb", idle["vm_hwm_kb"]) <= 12 * 1024)

    def cells(meter, floor, peer, key_m, key_f, key_p, fmt):
        return [fmt(meter[key_m]) if meter else "—", fmt(floor[key_f]) if floor else "—",
                fmt(peer[key_p]) if peer else "—"]
    pct = lambda x: f"{x:.3f} %"
    side.append(["CPU of a core"] + cells(idle, idle_floor, vnstat, "cpu_percent_sched", "cpu_percent", "cpu_percent_sched", pct))
    if quiet:
        side.append(["… in a quiet namespace"] + cells(quiet, quiet_floor, quiet_vnstat, "cpu_percent_sched", "cpu_percent", "cpu_percent_sched", pct))
    side.append(["wake-ups per refresh"] + cells(idle, idle_floor, vnstat, "wakeups_all", "wakeups_per_refresh", "wakeups_per_update", lambda x: f"{x:.2f}"))
    side.append(["system calls per refresh, main thread",
                 f"{syscalls['main_per_refresh']:.1f}" if syscalls else "—",
                 f"{idle_floor['calls_per_refresh']:.1f}" if idle_floor else "—", ""])
    if idle_floor:
        side.append(["TCP dumps", f"(skipped while no counter moves)", f"{idle_floor['tcp_dumps']} of {idle_floor['refreshes']}", ""])
    side.append(["PSS / peak RSS", f"{pss:.1f} / {mb:.1f} MiB", "",
                 f"{vnstat.get('pss_kb', 0) / 1024:.1f} / {vnstat['vm_hwm_kb'] / 1024:.1f} MiB" if vnstat else "—"])
# The same idle run with the desktop front loaded, each front on a display of its own.
for name, label in (("xembed_idle.json", "docked in an XEmbed tray (trayer)"),
                    ("sni_idle.json", "as a StatusNotifierItem (XFCE's panel)")):
    front = load(name)
    if not front:
        continue
    mb = front["vm_hwm_kb"] / 1024
    pss = front.get("pss_kb", 0) / 1024
    row(4, f"front {label}: CPU / PSS / peak RSS",
        f"{front['cpu_percent_sched']:.3f} % / {pss:.1f} / {mb:.1f} MiB", "PSS ≤ 28 MiB",
        front.get("pss_kb", front["vm_hwm_kb"]) <= 28 * 1024)
    if idle_floor:
        f = idle_floor["cpu_percent"]
        row(4, "  CPU / the paced floor (its own window)",
            f"{front['cpu_percent_sched']:.3f} / {f:.3f} % = {front['cpu_percent_sched'] / f:.2f}×")
    row(4, "  wake-ups per refresh", f"{front['wakeups_all']:.2f} ({front['wakeups_main']:.2f} main)")
    side.append([f"with the front, {label.split(' (')[0]}",
                 f"{front['cpu_percent_sched']:.3f} %, PSS {pss:.1f} / RSS {mb:.1f} MiB, "
                 f"{front['wakeups_all']:.2f} wake-ups", "", ""])
if mem:
    s = mem["start"]["rss"]
    row(4, "  RSS before any text / + title font / + drawn / + graph",
        f"{s / 1024:.1f} / +{(mem['title_measured']['rss'] - s) / 1024:.1f} / "
        f"+{(mem['title_drawn']['rss'] - s) / 1024:.1f} / +{(mem['graph_drawn']['rss'] - s) / 1024:.1f} MiB")

# The panel meters, each in a window of its own on its own display and bus (bench/panel_peers):
# every process the scenario started but the X server (it stands in for a desktop's own), and
# the peer's own process. PSS moves with what else on the machine maps the same libraries (the
# panel's GTK among them); USS, a process's private pages, does not.
peers = []
for name, label in (("peer_panel.json", "XFCE's panel alone (its tray)"),
                    ("peer_meter_sni.json", "panel + meter, StatusNotifierItem"),
                    ("peer_meter_xembed.json", "panel + meter, XEmbed icon"),
                    ("peer_netload.json", "panel + xfce4-netload-plugin"),
                    ("peer_conky.json", "conky, a window of its own")):
    data = load(name)
    if not data:
        continue
    seconds = data["seconds"]
    pick = lambda test: [p for p in data["processes"] if test(p)]
    programs = pick(lambda p: p["comm"] != "Xvfb")
    own = pick(lambda p: p["root"] == "meter" or p["comm"] == "conky" or "netload" in p["comm"])
    xserver = pick(lambda p: p["comm"] == "Xvfb")
    cpu = lambda ps: 100 * sum(p["cpu_ms"] for p in ps) / 1e3 / seconds
    mib = lambda ps, key: sum(p.get(key, 0) for p in ps) / 1024
    peers.append({"label": label, "name": name, "interval": data["interval"], "seconds": seconds,
                  "cpu": cpu(programs), "cpu_x": cpu(programs + xserver),
                  "wakeups": sum(p["wakeups_per_refresh"] for p in programs),
                  "pss": mib(programs, "pss_kb"), "rss": mib(programs, "rss_kb"),
                  "own": own, "own_cpu": cpu(own),
                  "own_wakeups": sum(p["wakeups_per_refresh"] for p in own),
                  "own_pss": mib(own, "pss_kb"), "own_rss": mib(own, "rss_kb"),
                  "own_uss": mib(own, "uss_kb")})
by_name = {p["name"]: p for p in peers}
base, plugin = by_name.get("peer_panel.json"), by_name.get("peer_netload.json")
for meter_name, front in (("peer_meter_sni.json", "StatusNotifierItem"),
                          ("peer_meter_xembed.json", "XEmbed icon")):
    meter = by_name.get(meter_name)
    if not (meter and plugin):
        continue
    row(4, f"panel + meter ({front}) / panel + netload plugin, CPU",
        f"{meter['cpu']:.3f} / {plugin['cpu']:.3f} % = {meter['cpu'] / plugin['cpu']:.2f}×")
    if base:
        row(4, "  over the panel alone: meter / plugin",
            f"+{meter['cpu'] - base['cpu']:.3f} / +{plugin['cpu'] - base['cpu']:.3f} %")
    row(4, "  the meter's process / the plugin's: CPU, USS",
        f"{meter['own_cpu'] / plugin['own_cpu']:.2f}×, "
        f"{meter['own_uss']:.1f} / {plugin['own_uss']:.1f} MiB")

# The item on the bus while every refresh has new figures, per panel (bench/sni_bus): the bytes
# of what it sends and what the panel asks for, and the wake-ups of both.
for host, label in (("xfce", "XFCE's tray"), ("lxqt", "LXQt's panel")):
    s = load(f"sni_bus_{host}.json")
    if not s:
        continue
    calls = ", ".join(f"{k} {v:.2f}" for k, v in s["calls_per_refresh"].items()) or "no calls"
    row(4, f"StatusNotifierItem under traffic, {label}: bus bytes per refresh",
        f"{s['bytes_per_refresh'] / 1024:.1f} KiB ({calls})")
    over = s["panel_wakeups_per_refresh"] - s.get("panel_alone_wakeups_per_refresh", 0)
    meter_wakeups = s["meter_wakeups_per_refresh"]
    row(4, "  wake-ups per refresh: meter / panel over the panel alone",
        f"{meter_wakeups:.2f} / {over:+.2f}", "≤ 3 / ≤ 2", meter_wakeups <= 3 and over <= 2)

# Under a steady flow with connections open (bench/busy): windows of 10 and 10,000 connections
# alternate; each ratio is of one window, and the table shows their median (and range).
def busy_rounds(n):
    found = []
    for entry in sorted(os.listdir(out)):
        if entry.startswith("busy_") and entry.endswith(f"_{n}") and os.path.isdir(os.path.join(out, entry)):
            found.append(entry)
    return found


def median(values):
    values = sorted(values)
    half = len(values) // 2
    return values[half] if len(values) % 2 else (values[half - 1] + values[half]) / 2


def spread(values, fmt):
    return f"{fmt(median(values))} ({fmt(min(values))}–{fmt(max(values))}, {len(values)} windows)"


def window(entry, name):
    path = os.path.join(entry, name)
    return load(path)


for n, goal in ((10, 2.0), (10000, 10.0)):
    ratios, meter_cpu, peer_cpu, panels, wake_meter, wake_panel = [], [], [], [], [], []
    for entry in busy_rounds(n):
        m, v = window(entry, "idle.json"), window(entry, "vnstat.json")
        if m and v and v["cpu_percent_sched"] > 0:
            ratios.append(m["cpu_percent_sched"] / v["cpu_percent_sched"])
            meter_cpu.append(m["cpu_percent_sched"])
            peer_cpu.append(v["cpu_percent_sched"])
        sni, netload = window(entry, "peer_meter_sni.json"), window(entry, "peer_netload.json")
        if sni and netload:
            cpu = lambda d: sum(p["cpu_ms"] for p in d["processes"] if p["comm"] != "Xvfb")
            if cpu(netload) > 0:
                panels.append(cpu(sni) / cpu(netload))
            wake = lambda root: sum(p["wakeups_per_refresh"] for p in sni["processes"] if p["root"] == root)
            wake_meter.append(wake("meter"))
            wake_panel.append(wake("panel"))
    if not ratios:
        continue
    x = lambda r: f"{r:.2f}×"
    row(4, f"steady 50 MB/s flow, {n:,} connections open: meter / vnstatd, CPU", spread(ratios, x),
        f"≤ {goal:g}×", median(ratios) <= goal)
    row(4, "  meter / vnstatd, CPU of a core (medians)",
        f"{median(meter_cpu):.3f} / {median(peer_cpu):.3f} %")
    if panels:
        row(4, "  panel + meter (StatusNotifierItem) / panel + netload plugin, CPU", spread(panels, x),
            "≤ 1.5×", median(panels) <= 1.5)
        f2 = lambda w: f"{w:.2f}"
        row(4, "  StatusNotifierItem wake-ups per refresh: meter", spread(wake_meter, f2), "≤ 3",
            median(wake_meter) <= 3)
        row(4, "  … XFCE's panel (its tray)", spread(wake_panel, f2), "≤ 2", median(wake_panel) <= 2)
busy_memory = load("busy_memory.json")
if busy_memory:
    s, o, c = busy_memory["start"], busy_memory["open"], busy_memory["closed"]
    # USS, the meter's private pages: PSS moves with what else on the machine maps its libraries.
    back = (c["uss_kb"] - s["uss_kb"]) / 1024
    mib = lambda key: " / ".join(f"{m[key] / 1024:.1f}" for m in (s, o, c))
    row(4, "headless meter's USS: start / 10,000 connections open / closed",
        f"{mib('uss_kb')} MiB (PSS {mib('pss_kb')}, RSS {mib('rss_kb')})",
        "closed ≤ start + 0.5 MiB", back <= 0.5)

# 5. -sample against ip.
sample = load("sample.json")
if sample:
    r = sample["wall_ratio"]
    row(5, "`vostrel -sample` / `ip -s link show`, wall per run",
        f"{sample['sample_wall_ms']:.1f} / {sample['ip_wall_ms']:.1f} ms = {r:.2f}×", "≤ 1.5×", r <= 1.5)
    row(5, "  CPU per run",
        f"{sample['sample_cpu_ms']:.1f} / {sample['ip_cpu_ms']:.1f} ms")
    if sample.get("sample_instructions") and sample.get("ip_instructions"):
        si, ii = sample["sample_instructions"], sample["ip_instructions"]
        row(5, "  instructions per run (callgrind, user space)",
            f"{si:,} / {ii:,} = {si / ii:.2f}×")

# 6. Graph.
for name, label in (("BM_GraphLayoutPure", "graph layout, 320 samples, fixed text widths"),
                    ("BM_GraphLayout", "graph layout, 320 samples, measured labels"),
                    ("BM_GraphRender/1", "graph render 330 × 260 at 1×"),
                    ("BM_GraphRender/2", "graph render 330 × 260 at 2×")):
    e = find(graph, name)
    if e:
        row(6, label, f"{us(e['cpu_s'])} ({e['allocs']:.0f} allocations)")

# 7. Short flows: the closure rate at which every byte is still counted.
closures = load("closures.json")
if closures:
    for run in closures["runs"]:
        row(7, f"{run['rate']:,} closures/s asked, {run['achieved']:,.0f} reached: bytes counted",
            f"{run['counted']:,} of {run['expected']:,}", "all", run["exact"])
    row(7, "closures/s counted exactly (the highest rate reached)",
        f"{closures['exact_up_to']:,.0f}", "≥ 10,000", closures["exact_up_to"] >= 10000)

if side:
    iv = idle["interval"]
    head = ["", "meter", "paced floor", f"vnstatd, {iv} s update"]
    sw = [max(len(r[i]) for r in side + [head]) for i in range(4)]
    print(f"Idle, side by side, one window at the {iv} s interval:")
    print(" | ".join(h.ljust(w) for h, w in zip(head, sw)))
    print("-+-".join("-" * w for w in sw))
    for r in side:
        print(" | ".join(c.ljust(w) for c, w in zip(r, sw)))
    print()

if peers:
    head = ["", "CPU of a core", "with the X server", "wake-ups per refresh", "PSS / RSS",
            "the peer's process: CPU, wake-ups", "PSS / RSS / USS"]
    lines = []
    for p in peers:
        lines.append([p["label"], f"{p['cpu']:.3f} %", f"{p['cpu_x']:.3f} %", f"{p['wakeups']:.2f}",
                      f"{p['pss']:.1f} / {p['rss']:.1f} MiB",
                      f"{p['own_cpu']:.3f} %, {p['own_wakeups']:.2f}" if p["own"] else "",
                      f"{p['own_pss']:.1f} / {p['own_rss']:.1f} / {p['own_uss']:.1f} MiB" if p["own"] else ""])
    pw = [max(len(r[i]) for r in lines + [head]) for i in range(len(head))]
    print(f"Panel meters showing the two speeds at {peers[0]['interval']:g} s, each in a "
          f"{peers[0]['seconds']:g} s window of its own (all its processes but the X server):")
    print(" | ".join(h.ljust(w) for h, w in zip(head, pw)))
    print("-+-".join("-" * w for w in pw))
    for r in lines:
        print(" | ".join(c.ljust(w) for c, w in zip(r, pw)))
    print()

widths = [max(len(r[i]) for r in rows + [("#", "Measure", "Figure", "Target", "Result")]) for i in range(5)]
header = ("#", "Measure", "Figure", "Target", "Result")
print(" | ".join(h.ljust(w) for h, w in zip(header, widths)))
print("-+-".join("-" * w for w in widths))
for r in rows:
    print(" | ".join(c.ljust(w) for c, w in zip(r, widths)))

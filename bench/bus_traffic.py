#!/usr/bin/env python3
"""What went over a bus between the meter's item and the panels, from a capture that
`dbus-monitor --pcap` wrote: the signals the item sent, the calls made to it and the replies it
gave, each as a count and bytes per refresh. Prints one JSON object.

    bus_traffic.py CAPTURE SECONDS INTERVAL [--list]

--list prints every message to or from the item on standard error, one a line.

The item is the connection that sends signals on /StatusNotifierItem. Its menu's traffic
(com.canonical.dbusmenu) is counted with it: a refresh that changes a row costs that too."""
import json
import struct
import sys

FIELDS = {1: "path", 2: "interface", 3: "member", 4: "error", 5: "reply_serial",
          6: "destination", 7: "sender", 8: "signature"}
KINDS = {1: "call", 2: "return", 3: "error", 4: "signal"}


def align(at, to):
    return (at + to - 1) // to * to


def parse(data):
    """The header fields of one message, with its kind, serial and size."""
    order = "<" if data[0:1] == b"l" else ">"
    kind, _flags, _version = data[1], data[2], data[3]
    body, serial, fields_len = struct.unpack(order + "III", data[4:16])
    message = {"kind": KINDS.get(kind, "?"), "serial": serial, "bytes": len(data)}
    at, end = 16, 16 + fields_len
    while at < end:
        at = align(at, 8)
        if at >= end:
            break
        code = data[at]
        sig_len = data[at + 1]
        sig = data[at + 2:at + 2 + sig_len].decode()
        at = at + 2 + sig_len + 1
        if sig in ("s", "o"):
            at = align(at, 4)
            (n,) = struct.unpack(order + "I", data[at:at + 4])
            value = data[at + 4:at + 4 + n].decode(errors="replace")
            at += 4 + n + 1
        elif sig == "g":
            n = data[at]
            value = data[at + 1:at + 1 + n].decode()
            at += 1 + n + 1
        elif sig == "u":
            at = align(at, 4)
            (value,) = struct.unpack(order + "I", data[at:at + 4])
            at += 4
        else:
            break
        if code in FIELDS:
            message[FIELDS[code]] = value
    if message.get("member") == "Get" and message.get("signature") == "ss":
        # Which property: the second string of the body.
        at = align(end, 8)
        (n,) = struct.unpack(order + "I", data[at:at + 4])
        at = align(at + 4 + n + 1, 4)
        (n,) = struct.unpack(order + "I", data[at:at + 4])
        message["property"] = data[at + 4:at + 4 + n].decode(errors="replace")
    return message


def messages(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return []
    order = "<" if struct.unpack("<I", data[:4])[0] == 0xA1B2C3D4 else ">"
    at, found = 24, []
    while at + 16 <= len(data):
        _sec, _usec, incl, _orig = struct.unpack(order + "IIII", data[at:at + 16])
        at += 16
        if at + incl > len(data) or incl < 16:
            break
        try:
            found.append(parse(data[at:at + incl]))
            found[-1]["time"] = _sec + _usec / 1e6
        except (IndexError, struct.error, UnicodeDecodeError):
            pass
        at += incl
    return found


def main():
    capture, seconds, interval = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    refreshes = seconds / interval
    all_messages = messages(capture)
    # The window: SECONDS from the capture's first message (the monitor's own greeting), as
    # the capture may run on a moment after it.
    if all_messages:
        start = all_messages[0]["time"]
        all_messages = [m for m in all_messages if m["time"] - start < seconds]
    items = {m.get("sender") for m in all_messages
             if m["kind"] == "signal" and m.get("path") == "/StatusNotifierItem"}
    items.discard(None)
    if "--list" in sys.argv[4:]:
        start = all_messages[0]["time"] if all_messages else 0
        for m in all_messages:
            if m.get("sender") in items or m.get("destination") in items:
                print(f'{m["time"] - start:9.4f} {m["kind"]:6} {m.get("sender", ""):>8} -> '
                      f'{m.get("destination", "*"):8} {m.get("member", "")} '
                      f'{m.get("property", "")} {m["bytes"]}', file=sys.stderr)
    calls = {}  # (caller, serial) -> the call's name
    signals, asked = {}, {}
    for m in all_messages:
        if m["kind"] == "signal" and m.get("sender") in items:
            entry = signals.setdefault(m.get("member", "?"), [0, 0])
            entry[0] += 1
            entry[1] += m["bytes"]
        elif m["kind"] == "call" and m.get("destination") in items:
            name = m.get("member", "?")
            if name == "Get" and "property" in m:
                name = "Get " + m["property"]
            calls[(m.get("sender"), m["serial"])] = name
            entry = asked.setdefault(name, [0, 0, 0])
            entry[0] += 1
            entry[1] += m["bytes"]
        elif m["kind"] in ("return", "error") and m.get("sender") in items:
            name = calls.get((m.get("destination"), m.get("reply_serial")))
            if name is not None:
                asked[name][2] += m["bytes"]
    per = lambda n: round(n / refreshes, 2)
    total = sum(v[1] for v in signals.values()) + sum(v[1] + v[2] for v in asked.values())
    print(json.dumps({
        "seconds": seconds, "interval": interval, "items": len(items),
        "signals_per_refresh": {k: per(v[0]) for k, v in sorted(signals.items())},
        "calls_per_refresh": {k: per(v[0]) for k, v in sorted(asked.items())},
        "reply_bytes_per_refresh": {k: per(v[2]) for k, v in sorted(asked.items())},
        "bytes_per_refresh": per(total),
        "messages_per_refresh": per(sum(v[0] for v in signals.values()) +
                                    2 * sum(v[0] for v in asked.values())),
    }))


main()

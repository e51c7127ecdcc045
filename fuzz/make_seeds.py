#!/usr/bin/env python3
"""Writes the seed corpus under fuzz/corpus/<target>/. Run again after changing a target's input
layout; the fuzzer's own findings are kept in the work folder that fuzz/run uses, not here."""
import pathlib
import struct

root = pathlib.Path(__file__).resolve().parent
corpus = root / "corpus"
data = root.parent / "tests" / "data"


def put(target, name, content):
    folder = corpus / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(content if isinstance(content, bytes) else content.encode())


# Usage files: what the meter writes, and what a hand edit may leave.
put("fuzz_usage_file", "written", '{"day":"2025-03-07","day_received":1536,"day_sent":512,'
    '"total_received":1048576,"total_sent":65536}')
put("fuzz_usage_file", "capitals", '{"Day":"2025-03-07","DAY_RECEIVED":1,"day_Sent":2}')
put("fuzz_usage_file", "negative", '{"day":"2025-03-07","day_received":-1}')
put("fuzz_usage_file", "duplicates", '{"total_sent":1,"total_sent":null,"total_sent":3}')
put("fuzz_usage_file", "nested", '{"x":[{"day":1}],"day":"\\u2028\\ud83d\\ude00","total_received":18446744073709551615}')
put("fuzz_usage_file", "array", "[]")
put("fuzz_usage_file", "null", " null ")
put("fuzz_usage_file", "float", '{"day_sent":1.0,"day_received":1e3}')
put("fuzz_usage_file", "nul_then_junk", b'{"day":"2025-03-07","total_sent":5}\0{"total_sent":9} junk')

# Settings files: what the store writes, what a hand edit may leave, and the nesting it refuses.
put("fuzz_settings_file", "written", '{"interval":2,"layoutVersion":2,"showSpeed":true}\n')
put("fuzz_settings_file", "kinds", '{"interval":"10 s","showSpeed":"YES","layoutVersion":1.5,"x":null}')
put("fuzz_settings_file", "nested", '{"a":[[[[[[[1]]]]]]],"b":{"c":{"d":[]}}}')
put("fuzz_settings_file", "deep", '{"interval":5,"deep":' + '[' * 2000 + ']' * 2000 + '}')
put("fuzz_settings_file", "array", '[{"interval":5}]')
put("fuzz_settings_file", "nul_then_junk", b'{"interval":2}\0{"interval":[[[[[[[[[[1]]]]]]]]]]}')

# Argument lists, NUL-separated.
for i, args in enumerate([["-sample"], ["--diagnostics", "/tmp/d.jsonl"], ["-diagnostics=", "-sample"],
                          ["-login-status=false", "-sample=T", "--", "-x"], ["-h"], ["--nope"],
                          ["-diagnostics"], ["-sample=maybe"], ["---x"], ["-=1"], ["plain", "-sample"]]):
    put("fuzz_command_line", f"args{i}", "\0".join(args))

# Diagnostics: bytes only mean something through the data provider, so a few varied blobs.
put("fuzz_diagnostics", "text", "eth0\0utun3\0↓ 1,5 КБ/с\n↑ 0 Б/с<&>\u2028".encode() + bytes(range(64)))
put("fuzz_diagnostics", "invalid", b"\xff\xfe\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80" * 8 + bytes(40))


def if_msg(name, index, rx, tx, kind=18, addrs=0x10):
    sdl = struct.pack("<BBHBBBB", 20, 18, index, 6, len(name), 0, 0) + name.encode()
    sdl += bytes((-len(sdl)) % 4)
    msg = bytearray(160) + sdl
    struct.pack_into("<HBBI", msg, 0, len(msg), 5, kind, addrs)
    struct.pack_into("<H", msg, 12, index)
    struct.pack_into("<QQ", msg, 96, rx, tx)
    return bytes(msg)


# Interface lists: capacity byte, script length byte, script, then the list.
listing = if_msg("lo", 1, 100, 100) + if_msg("utun4", 9, 2**40, 7) + bytes([4, 0, 0, 0]) + \
    if_msg("averylongname15", 3, 1, 2) + if_msg("toolongname16xxx", 4, 1, 2) + b"\x01\x02"
put("fuzz_interface_walk", "list", bytes([128, 0]) + listing)
put("fuzz_interface_walk", "full", bytes([2, 0]) + listing)
put("fuzz_interface_walk", "enomem", bytes([128, 3, 0, 1, 0]) + listing)
put("fuzz_interface_walk", "claims", bytes([128, 2, 0, 3]) + listing)
put("fuzz_interface_walk", "short", bytes([128, 0, 2, 0, 18]))


# Routing replies: the mode byte first; lengths come from the end of the input.
def rt_reply(pid, seq, errno, index):
    msg = bytearray(108)
    struct.pack_into("<HBBH", msg, 0, 108, 5, 4, index)
    struct.pack_into("<iii", msg, 16, pid, seq, errno)
    return bytes(msg)


put("fuzz_route_reply", "answer", b"\x00" + rt_reply(4242, 1, 0, 7) + struct.pack("<H", 108))
put("fuzz_route_reply", "other_then_answer", b"\x01" + rt_reply(1, 1, 0, 3) + rt_reply(4242, 1, 0, 5)
    + struct.pack("<HH", 0x8000 | 108, 108))
put("fuzz_route_reply", "error", b"\x00" + rt_reply(4242, 1, 51, 7) + struct.pack("<H", 108))
put("fuzz_route_reply", "short", b"\x02\x1e" + bytes(91) + struct.pack("<H", 91))

# Netlink buffers: a flag byte, then what the kernel sent.
for dump in sorted((data / "net").glob("*.nldump")):
    put("fuzz_netlink_reply", dump.stem, b"\x01" + dump.read_bytes())
route = bytearray(16 + 12 + 8)
struct.pack_into("<IHHII", route, 0, len(route), 24, 0, 1, 4242)  # RTM_NEWROUTE
route[16] = 2
struct.pack_into("<HHI", route, 28, 8, 4, 3)  # RTA_OIF = 3
put("fuzz_netlink_reply", "route", b"\x00" + bytes(route))
err = bytearray(36)
struct.pack_into("<IHHII", err, 0, 36, 2, 0, 1, 4242)  # NLMSG_ERROR
struct.pack_into("<i", err, 16, -101)
put("fuzz_netlink_reply", "unreachable", b"\x00" + bytes(err))

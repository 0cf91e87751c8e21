#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/ from the
examples and from the shapes the unit tests use. Run again after changing a harness's
input layout; libFuzzer adds what it finds to a copy, never to these."""

import hashlib
import json
import pathlib
import struct

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"

# Selector bytes, as the harnesses read them: profile index into (1, 2, 3, 5, 0, 4).
PROFILE = {1: 0, 2: 1, 3: 2, 5: 3, 0: 4, 4: 5}


def put(target, data):
    d = CORPUS / target
    d.mkdir(parents=True, exist_ok=True)
    (d / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def rule_files():
    examples = {
        1: (ROOT / "examples/ini/orvane/tarvex_ori.yaml").read_bytes(),
        3: (ROOT / "examples/ini/keddin/tarvex_ori.yaml").read_bytes(),
    }
    yaml_shapes = [
        b"AI:\n  Ua: S01A02B03C,Ua\n  X: X\n  Ia: a,b,c\nALARM:\n  zeta: 102\n  alpha: 101,upper\n",
        b"ALARM:\n  a: 1,x\n",
        b"AI:\nALARM:\n  a: 1\n",
        b"AI: {}\n",
        b"",
        b"AI: {Ua: [1,\n",
        b"just text\n",
        b"- ALARM\n- AI\n",
        b"ALARM:\n  a: 1\nAI:\n  - S01A02B03C,Ua\n",
        b"AI:\n  Ua: S01A02B03C,Ua\nALARM:\n  a: {b: 1}\n",
        b"ALARM:\n  ? [a, b]\n  : 1,upper\n",
        b"ALARM:\n  &x A\xe9\x9d\xa2: *x\n",
        b"AI:\n  \xe6\x9f\x9c\xe5\x86\x85\xe6\xb8\xa9\xe5\xba\xa6: 12345678,x\n",
    ]
    ini_shapes = [
        b"[AI]\nUa = S01A02B03C,Ua\nX = X\nIa = a,b,c\n[ALARM]\nzeta = 102\nalpha = 101,upper\n",
        b"[AI\nUa = S01A02B03C,Ua\n",
        b"[AI]\nUa = 1\nUa = 2\n[ALARM]\n",
        b"[ALARM]\na = 1\n",
        b"[AI]\n[ALARM]\na = 1\n",
        b"; comment\n[ALARM]\n\xe4\xb8\xbb\xe8\xb7\xaf\xe5\xbc\x80\xe5\x85\xb3\xe7\x8a\xb6\xe6\x80\x81 = 0013001001\n",
    ]
    for mode, text in examples.items():
        for place in range(4):
            put("rule_file", bytes([PROFILE[mode], place]) + text)
    for i, text in enumerate(yaml_shapes):
        for mode in (1, 3, 2):
            put("rule_file", bytes([PROFILE[mode], i % 4]) + text)
    for i, text in enumerate(ini_shapes):
        for mode in (1, 3):
            put("rule_file", bytes([PROFILE[mode], 0x80 | (i % 4)]) + text)


def settings():
    for f in sorted((ROOT / "examples/settings").glob("*.json")):
        put("settings", f.read_bytes())
    shapes = [
        {"appSetting": {"b_mode": "3"}},
        {"appSetting": {"b_mode": 3.0}},
        {"appSetting": {"b_mode": "1 "}},
        {"appSetting": {"b_mode": "3/../../etc"}},
        {"appSetting": {"b_mode": "abc"}},
        {"appSetting": {"b_mode": True}},
        {"appSetting": {"b_mode": None}},
        {"appSetting": {"b_mode": {"v": 3}}},
        {"appSetting": {"b_mode": [3]}},
        {"appSetting": [{"b_mode": 3}]},
        {"appSetting": "b_mode=3"},
        {},
        None,
        [{"appSetting": {"b_mode": 3}}],
        "text",
        {"appSetting": {"b_mode": 3}, "thresholdSetting": {
            "1": {"SignalName": "a", "ID": 1}, "2": "x", "3": {"NMAlarmID": None},
            "4": {"SignalName": ["a"], "ID": {}, "SignalNumber": 1.5}}},
        {"appSetting": {"b_mode": 5}, "thresholdSetting": {
            "e": {"ID": "T7", "SignalName": "S", "UpValue": 30, "UpReconverValue": "28",
                  "UpAlarmLevel": 2},
            "f": {"ID": 5, "SignalName": "\u6e29\u5ea6", "LowValue": "30.5V",
                  "LowReconverValue": "1e40", "LowAlarmLevel": "x"},
            "g": {"ID": "", "SignalName": "S"}}},
        {"appSetting": {"b_mode": 5}, "thresholdSetting": [{"ID": "T", "SignalName": "S"}]},
        {"appSetting": {"b_mode": 5}, "thresholdSetting": "T,S,1,1,1"},
    ]
    for s in shapes:
        put("settings", json.dumps(s, ensure_ascii=False).encode())
    put("settings", b"{\"appSetting\": {\"b_mode\": 1}")  # cut short
    put("settings", b"[" * 64 + b"]" * 64)


def device_io_control():
    # Free-form: the harness reads its choices from the bytes. A few lengths and patterns.
    for n in (8, 32, 96, 400):
        put("device_io_control", bytes((i * 37 + n) & 0xFF for i in range(n)))
    put("device_io_control", b"\x01\x00\x10\x00\x01\x00" + b"\xce\x00\x00\x00" * 8)
    put("device_io_control", b'{"a": [1, 2, {"b": null}]}' + b"\x36\x01\x00\x00" * 6)


def cache_load():
    zero = bytes(4879)
    record = bytearray(4879)
    record[0:4] = struct.pack("<I", 7)
    for i in range(4, 4872, 2):
        record[i:i + 2] = struct.pack("<H", (i * 7) & 0xFFFF)
    for mode in (1, 2, 3, 5):
        for form in (0, 1, 2, 3):
            put("cache_load", bytes([PROFILE[mode], form]) + (zero if form & 1 else bytes(record)))
    put("cache_load", bytes([0, 0]) + bytes(4878))
    put("cache_load", bytes([2, 1]) + bytes(4880))
    put("cache_load", bytes([3, 0]) + b"\xff" * 4879)
    put("cache_load", bytes([0, 2]) + b"\x00\x00\xc0\x7f" * 1219 + b"\x00\x00\x80")


def process_payload():
    for n in (16, 64, 256, 1024):
        put("process_payload", bytes((i * 131 + n) & 0xFF for i in range(n)))


def host_settings():
    for f in sorted((ROOT / "examples/settings").glob("*.json")):
        put("host_settings", f.read_bytes())
    shapes = [
        {"serial": {"port": "/dev/ttyS0", "baud": "19200", "parity": "even", "unit": 247,
                    "timeout_ms": 1, "recovery_ms": 0, "data_bits": 7, "stop_bits": 2}},
        {"serial": {"port": "", "baud": -1, "parity": "M", "unit": 0}},
        {"serial": "port=/dev/ttyS0"},
        {"bench": {"alarm_levels": {"101": 2, "102": 1e10, "103": "2"}}},
        {"bench": {"alarm_thresholds": {"101": 253.5, "102": "x"}}},
        {"bench": {"ao_settings": {"a": {"abs_enable": 1}, "b": [], "c": {"period_min": "15"}}}},
        {"bench": []},
        {"bench": {"alarm_levels": {"a\nb": True}}},
    ]
    for s in shapes:
        put("host_settings", json.dumps(s, ensure_ascii=False).encode())
    put("host_settings", b"{" * 80 + b"}" * 80)


def host_config():
    configs = [
        {"devices": [{"data_id": 1001, "settings": "bench.json", "serial": {"unit": 1}},
                     {"data_id": 1002, "settings": {"appSetting": {"b_mode": 2}},
                      "serial": {"unit": 2}}]},
        {"devices": [{"data_id": 7, "settings": "profile3.json"},
                     {"data_id": 8, "settings": "profile5.json", "serial": {"port": "/dev/ttyS1"}}]},
        {"devices": [{"data_id": 1}]},
        {"devices": []},
        {"devices": [{"data_id": -1}, {"data_id": "1"}]},
        {"devices": [{"data_id": 1, "settings": "missing.json"}]},
        {"devices": [{"data_id": 1, "settings": "/dev/zero"}]},
        {"devices": [{"data_id": 1, "settings": 5, "serial": []}]},
        {"devices": {"data_id": 1}},
    ]
    for c in configs:
        put("host_config", json.dumps(c).encode())


def document_text():
    # Value choices, texts and edits as the harness reads them; the bytes only seed it.
    texts = ["A面进线A相电压".encode(), b"\"\\\n\x01\x7f", b"\xf0\x9f\x98\x80\xed\xa0\x80\xc3"]
    for n, t in enumerate(texts):
        put("document_text", bytes([8, 3, 6, len(t)]) + t + bytes([4]) + bytes(range(n, 64 + n)))


def crc16(frame):
    crc = 0xFFFF
    for b in frame:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return frame + bytes([crc & 0xFF, crc >> 8])


def sim_scenario():
    # Byte 0: bit 0 set for JSON.
    put("sim_scenario", b"\x00" + (ROOT / "tools/sim/scenarios/bench.yaml").read_bytes())
    put("sim_scenario", b"\x00units:\n  - {address: 1, cabinet: {humidity: 41}}\n  - {address: 7}\n"
        b"seed: 3\nfaults: [{kind: dup, p: 0.3, ms: 4}, {kind: noise, bytes: 4, unit: 7}]\n")
    put("sim_scenario", b"\x00circuits:\n  all: {voltage: 230.2, of: 1}\n  A:\n    '1-6': {load_pct: 30}\n"
        b"    '3': {current: 15.8}\nregisters: {'0x01AA': 7, '0x0010': [1, 2, 3]}\n"
        b"drift:\n  - {signal: 'in_*.frequency', random: 0.02, min: 49.95, max: 50.05}\n"
        b"  - {signal: out_a.7.of, toggle_every: 10, alt: 0}\n")
    put("sim_scenario", b"\x01" + json.dumps({
        "address": 3, "incoming": {"A": {"voltage_a": 230.1, "alarms": ["current_unbalance"]}},
        "main": {"switch_closed": True}, "registers": {"0x4000": "0x0101"},
        "drift": [{"signal": "in_a.active_energy_total", "step": 0.25}]}).encode())


def sim_rtu_frame():
    # Byte 0: bit 0 repairs CRCs, bits 1-3 a fault, bits 4-7 the piece size.
    read = crc16(bytes([1, 0x03, 0x01, 0x00, 0x00, 0x54]))
    write = crc16(bytes([1, 0x06, 0x00, 0x10, 0x12, 0x34]))
    multi = crc16(bytes([7, 0x10, 0x00, 0x20, 0x00, 0x02, 0x04, 0x11, 0x11, 0x22, 0x22]))
    answer = crc16(bytes([9, 0x03, 0x04, 0, 1, 0, 2]))
    odd = crc16(bytes([1, 0x2B, 0x0E, 0x01, 0x00]))
    put("sim_rtu_frame", bytes([0x00]) + read + write + multi)
    put("sim_rtu_frame", bytes([0x31]) + answer + read + crc16(bytes([0, 0x06, 0, 1, 0, 2])))
    put("sim_rtu_frame", bytes([0x0A]) + read[:5] + bytes([0x55] * 7) + read)
    put("sim_rtu_frame", bytes([0xF0]) + odd)
    put("sim_rtu_frame", bytes([0x0E]) + crc16(bytes([1, 0x03, 0x55, 0x00, 0x00, 0x18])) * 3)


def main():
    document_text()
    rule_files()
    settings()
    device_io_control()
    cache_load()
    process_payload()
    host_settings()
    host_config()
    sim_scenario()
    sim_rtu_frame()


if __name__ == "__main__":
    main()

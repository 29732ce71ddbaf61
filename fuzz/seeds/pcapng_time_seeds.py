#!/usr/bin/env python3
"""Writes the seed corpus of the pcapng_time target into the directory named on the
command line, in the target's input layout (fuzz/pcapng_time_fuzz.cpp): conversations
whose interface has no time options, a large if_tsoffset, a 1-second if_tsresol with
large times, 2^-k and 10^-k resolutions at their extremes, a second interface, and
option bytes of other kinds.
    fuzz/seeds/pcapng_time_seeds.py fuzz/corpus/pcapng_time
"""
import os
import struct
import sys

TSRESOL, TSOFFSET, SECOND = 0x01, 0x02, 0x04
ECHO, IFACE1 = 0x01, 0x02
T0 = 1_700_000_000
INT64_MAX, INT64_MIN = 2**63 - 1, -2**63


def seed(settings=0, tsresol=6, tsoffset=0, options=b"", records=()):
    out = struct.pack("<BBqB", settings, tsresol, tsoffset, len(options)) + options
    for kind, ticks in records:
        out += struct.pack("<BQ", kind, ticks & (2**64 - 1))
    return out


def exchanges(count, at, per_second, rtt, kind=0, first=1):
    """`count` exchanges, a second apart, in the interface's units."""
    records = []
    for i in range(count):
        echo = (first + i) * per_second + at
        records.append(((i << 4) | kind, echo - rtt))
        records.append(((i << 4) | kind | ECHO, echo))
    return records


def option(code, value):
    body = struct.pack("<HH", code, len(value)) + value
    return body + b"\0" * (-len(body) % 4)


def main(directory):
    os.makedirs(directory, exist_ok=True)
    micros = T0 * 10**6
    seeds = {
        "micro_three_exchanges": seed(records=exchanges(3, micros, 10**6, 10_000)),
        "tsoffset_largest": seed(TSOFFSET, tsoffset=INT64_MAX, records=exchanges(2, 0, 10**6, 20_000)),
        "tsoffset_smallest": seed(TSOFFSET, tsoffset=INT64_MIN, records=exchanges(2, 0, 10**6, 20_000)),
        "tsoffset_edge": seed(TSOFFSET, tsoffset=(2**62 // 10**9) - 3, records=exchanges(2, 0, 10**6, 20_000)),
        "second_units_large": seed(TSRESOL, tsresol=0,
                                   records=exchanges(1, T0, 1, 0) + [(0x11, T0 + 102 + 2**55), (0x20, 10**10)]),
        "binary_63_after_offset": seed(TSRESOL | TSOFFSET, tsresol=0x80 | 63, tsoffset=T0,
                                       records=[(0x00, 2**62), (0x01, 2**63), (0x11, 2**64 - 1)]),
        "binary_0_all_bits": seed(TSRESOL, tsresol=0x80, records=[(0x00, T0), (0x01, 2**64 - 1), (0x01, 2**63)]),
        "nano_all_bits": seed(TSRESOL, tsresol=9, records=exchanges(1, T0 * 10**9, 10**9, 10**7) + [(0x11, 2**64 - 1)]),
        "decimal_19_after_offset": seed(TSRESOL | TSOFFSET, tsresol=19, tsoffset=T0,
                                        records=[(0x00, 10**18), (0x01, 10**19)]),
        "two_interfaces": seed(SECOND | TSRESOL | TSOFFSET, tsresol=0, tsoffset=INT64_MAX,
                               records=exchanges(2, micros, 10**6, 5_000, IFACE1) + [(0x21, 5)]),
        "other_options": seed(TSRESOL, tsresol=3,
                              options=option(2, b"eth0") + option(1, b"a comment") + option(13, b"\x04"),
                              records=exchanges(2, T0 * 1000, 1000, 7)),
    }
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])

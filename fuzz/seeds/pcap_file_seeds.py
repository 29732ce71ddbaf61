#!/usr/bin/env python3
"""Writes the seed corpus of the pcap_file target into the directory named on the
command line: small classic capture files in both time stamp units and both byte
orders, well-formed ones and ones that lie (a record cut short, a capture length above
the snap length or above libpcap's maximum, time fields with the top bit set), of the
link types read in place and of one that is not.
    fuzz/seeds/pcap_file_seeds.py fuzz/corpus/pcap_file
"""
import os
import struct
import sys

MICRO, NANO = 0xA1B2C3D4, 0xA1B23C4D
# Ethernet, IPv4, TCP 10.0.0.1:40000 -> 198.18.0.1:443 with a timestamp option.
FRAME = bytes.fromhex(
    "020000000002" "020000000001" "0800"
    "45000034000140004006" "0000" "0a000001" "c6120001"
    "9c4001bb" "00000001" "00000001" "8018ffff" "0000" "0000"
    "0101080a000000070000000a")


def capture(order, magic, snaplen, linktype, records, minor=4):
    out = struct.pack(order + "IHHiIII", magic, 2, minor, 0, 0, snaplen, linktype)
    for sec, frac, caplen, length, body in records:
        out += struct.pack(order + "IIII", sec, frac, caplen, length) + body
    return out


def main(directory):
    os.makedirs(directory, exist_ok=True)
    seeds = {}
    for order, o in (("<", "le"), (">", "be")):
        for magic, unit, frac in ((MICRO, "us", 250_000), (NANO, "ns", 250_000_000)):
            plain = [(1_700_000_000, frac, len(FRAME), len(FRAME), FRAME),
                     (1_700_000_000, frac + 1, len(FRAME), len(FRAME), FRAME)]
            seeds[f"{o}_{unit}_two_frames"] = capture(order, magic, 96, 1, plain)
            seeds[f"{o}_{unit}_cut_record"] = capture(order, magic, 96, 1, plain)[:-7]
            seeds[f"{o}_{unit}_cut_header"] = capture(order, magic, 96, 1, plain) + b"\x01\x02\x03"
            seeds[f"{o}_{unit}_over_snaplen"] = capture(order, magic, 40, 1, plain)
            seeds[f"{o}_{unit}_over_maximum"] = capture(order, magic, 96, 1, plain[:1] + [
                (1, 1, 262145, 60, FRAME)])
            seeds[f"{o}_{unit}_top_bits"] = capture(order, magic, 96, 1, [
                (0x80000000, 0xFFFFFFFF, len(FRAME), len(FRAME), FRAME)])
    seeds["le_ns_zero_length"] = capture("<", NANO, 0, 1, [(1, 1, 0, 0, b""), (2, 2, 0, 1500, b"")])
    seeds["le_ns_raw_ip"] = capture("<", NANO, 96, 101, [(1, 1, len(FRAME) - 14, len(FRAME) - 14, FRAME[14:])])
    seeds["be_us_linux_sll"] = capture(">", MICRO, 96, 113, [(1, 1, 16, 16, bytes(16))])
    seeds["le_us_usb"] = capture("<", MICRO, 96, 189, [(1, 1, 8, 8, bytes(8))])
    seeds["le_us_version_2_3"] = capture("<", MICRO, 96, 1, [(1, 1, len(FRAME), 1500, FRAME)], minor=3)
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])

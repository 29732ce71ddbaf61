#!/usr/bin/env python3
"""Reads what `fathom -r` wrote with Python's own json and csv parsers and prints each
row as sorted key=value pairs, tab-separated, for the analysis tests to compare.

usage: analyse_rows.py json|csv|samples|svg FILE

A line that is no JSON object, a CSV row with a value that is no number where one
belongs, or an SVG that is no well-formed XML makes it fail: the parse is the check.
With svg, one row per plotted line of a gnuplot SVG: its legend title, its paths and
the vertices of those paths.
"""
import csv
import json
import re
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"

TEXT = {"kind", "file", "key", "flow", "time"}
COUNTS = {"samples", "flows"}


def emit(row):
    print("\t".join(f"{k}={row[k]}" for k in sorted(row)))


def typed(row):
    out = {}
    for k, v in row.items():
        if v == "":
            continue  # a column this kind of row has not
        out[k] = v if k in TEXT else int(v) if k in COUNTS else float(v)
    return out


mode, path = sys.argv[1], sys.argv[2]
with open(path, newline="", encoding="utf-8") as f:
    if mode == "json":
        for line in f:
            row = json.loads(line)
            if not isinstance(row, dict):
                sys.exit(f"not an object: {line!r}")
            emit(row)
    elif mode in ("csv", "samples"):
        for row in csv.DictReader(f, strict=True):
            emit(typed(row))
    elif mode == "svg":
        root = ET.parse(f).getroot()
        if root.tag != SVG + "svg":
            sys.exit(f"not an SVG document: {root.tag}")
        for g in root.iter(SVG + "g"):
            if not (g.get("id") or "").startswith("gnuplot_plot_"):
                continue
            paths = list(g.iter(SVG + "path"))
            texts = ["".join(t.itertext()) for t in g.iter(SVG + "text")]
            emit({"title": texts[0] if texts else "", "paths": len(paths),
                  "vertices": sum(len(re.findall(r"[ML]", p.get("d", ""))) for p in paths)})
    else:
        sys.exit(f"unknown mode {mode}")

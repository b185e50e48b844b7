#!/usr/bin/env python3
"""Turns the rows of bench/run.sh (round, load, server, metric, value) into the table of medians
and ratios, prints it, draws the lead plot with gnuplot and refreshes the table in README.md."""
import argparse
import datetime
import os
import re
import statistics
import subprocess
import sys
import tempfile
from collections import defaultdict

# (load, metric, label, unit, higher is better, references that the goal is measured against)
FIGURES = [
    ("h1rate", "cpu_us", "HTTP/1.1 keep-alive, 1 KiB, fixed ~10k req/s: server CPU", "µs/req", False,
     ("nginx", "h2o")),
    ("h2", "rps", "HTTP/2 over TLS, 1 KiB, -c 4 -m 32: requests", "req/s", True, ("nginx", "h2o")),
    ("h2", "cpu_us", "HTTP/2 over TLS, 1 KiB, -c 4 -m 32: server CPU", "µs/req", False,
     ("nginx", "h2o")),
    ("big", "mbps", "64 MiB file, plain HTTP/1.1", "MB/s", True, ("nginx", "h2o")),
    ("bigtls", "mbps", "64 MiB file, TLS (HTTP/2)", "MB/s", True, ("nginx", "h2o")),
    ("handshake", "rps", "TLS full handshakes (one request each)", "1/s", True, ("nginx", "h2o")),
    ("idle", "bytes_per_conn", "10,000 idle keep-alive connections: RSS", "bytes/conn", False,
     ("nginx", "h2o")),
    ("cgi", "rps", "trivial CGI program", "req/s", True, ("lighttpd",)),
]
SHORT = ["h1 CPU/req", "h2 req/s", "h2 CPU/req", "64M plain", "64M TLS", "handshakes", "idle RSS",
         "CGI req/s"]
SERVERS = ["ours", "nginx", "h2o", "lighttpd"]
BEGIN, END = "<!-- bench:results:begin -->", "<!-- bench:results:end -->"


def fmt(v):
    if v is None:
        return "–"
    if v >= 1000:
        return f"{v:,.0f}"
    if v >= 100:
        return f"{v:.0f}"
    if v >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--machine", default="")
    ap.add_argument("--versions", default="")
    ap.add_argument("--plot")
    ap.add_argument("--readme")
    a = ap.parse_args()

    values = defaultdict(list)
    rounds = set()
    for line in open(a.results):
        rnd, load, server, metric, value = line.rstrip("\n").split("\t")
        values[(load, server, metric)].append(float(value))
        if rnd != "all":
            rounds.add(rnd)

    def median(load, server, metric):
        v = values.get((load, server, metric))
        return statistics.median(v) if v else None

    rows, lead = [], []
    for (load, metric, label, unit, higher, refs), short in zip(FIGURES, SHORT):
        m = {s: median(load, s, metric) for s in SERVERS}
        ratios = {r: (m["ours"] / m[r] if m["ours"] and m[r] else None) for r in ("nginx", "h2o", "lighttpd")}
        # Lead factor: above 1 means ours is ahead of that reference, whatever the direction.
        leads = {r: (v if higher else 1 / v) if v else None for r, v in ratios.items()}
        best = [leads[r] for r in refs if leads[r] is not None]
        met = bool(best) and min(best) >= 1.0
        rows.append((label, unit, higher, m, ratios, met, refs))
        lead.append((short, leads))

    checks = []
    c4xx = sum(sum(values.get((l, "ours", "c4xx"), [])) for l, *_ in FIGURES)
    checks.append(f"answers of ours with status 4xx (a 429 would be one): {c4xx:.0f}")
    denied = values.get(("all", "ours", "denials"), [0])[0]
    checks.append("denial log and denial lines of ours: " + ("PRESENT" if denied else "none"))
    for s in SERVERS:
        failed = sum(sum(values.get((l, s, "failed"), [])) for l, *_ in FIGURES)
        broken = sum(sum(values.get((l, s, "broken"), [])) for l, *_ in FIGURES)
        if failed or broken:
            checks.append(f"{s}: {failed:.0f} failed requests or connections, {broken:.0f} broken runs")

    head = "| figure | unit | ours | nginx | h2o | lighttpd | ours/nginx | ours/h2o | ours/lighttpd | goal |"
    lines = [head, "|" + "---|" * 10]
    for label, unit, higher, m, ratios, met, refs in rows:
        arrow = "higher is better" if higher else "lower is better"
        lines.append(
            f"| {label} | {unit} ({arrow}) | " + " | ".join(fmt(m[s]) for s in SERVERS) + " | "
            + " | ".join(fmt(ratios[r]) for r in ("nginx", "h2o", "lighttpd"))
            + f" | {'met' if met else 'behind'} |")
    rate = median("h1rate", "ours", "rps")
    when = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    text = [
        f"Measured {when} on {a.machine}.",
        f"References: {a.versions}." if a.versions else "",
        f"Medians of {len(rounds)} rounds. The goal is met when ours is at least as good as the better "
        "of nginx and h2o (lighttpd for CGI). Achieved rate of the fixed-rate load (ours): "
        f"{fmt(rate)} req/s.",
        "",
        *lines,
        "",
        *("- " + c for c in checks),
    ]
    table = "\n".join(t for t in text if t is not None)
    print()
    print(table)

    if a.plot:
        plot(lead, a.plot)
        print(f"\nplot: {a.plot}")
    if a.readme:
        rewrite_section(a.readme, BEGIN, END,
                        f"{table}\n\n![ours against nginx, h2o and lighttpd](ratios.png)")
        print(f"table written to {a.readme}")


def rewrite_section(path, begin, end, body):
    """Puts `body` between the markers `begin` and `end` of the file, or appends the block."""
    text = open(path).read()
    block = f"{begin}\n{body}\n{end}"
    if begin in text and end in text:
        text = re.sub(re.escape(begin) + ".*?" + re.escape(end), lambda _: block, text, flags=re.S)
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    open(path, "w").write(text)


def plot(lead, path):
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as data:
        for short, leads in lead:
            cells = [f"{leads[r]:.4f}" if leads[r] else "-" for r in ("nginx", "h2o", "lighttpd")]
            data.write(f'"{short}" ' + " ".join(cells) + "\n")
    script = f"""
set terminal pngcairo size 1000,520 font "sans,11"
set output "{path}"
set title "Where ours stands: lead factor (above 1 = ours ahead; µs and bytes inverted)"
set datafile missing "-"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y 2
set yrange [0.0625:16]
set ytics ("1/16" 0.0625, "1/8" 0.125, "1/4" 0.25, "1/2" 0.5, "1" 1, "2" 2, "4" 4, "8" 8, "16" 16)
set grid ytics
set key top right
set xtics rotate by -20
plot "{data.name}" using 2:xtic(1) title "vs nginx" lc rgb "#2c7fb8", \\
     "" using 3 title "vs h2o" lc rgb "#f03b20", \\
     "" using 4 title "vs lighttpd" lc rgb "#31a354", \\
     1 with lines lw 2 lc rgb "black" notitle
"""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    finally:
        os.unlink(data.name)


if __name__ == "__main__":
    sys.exit(main())

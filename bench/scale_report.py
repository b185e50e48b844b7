#!/usr/bin/env python3
"""Figures of the scale benchmarks (bench/scale_connections.sh, bench/scale_bodies.sh).

  h2load-run OUT LOG ROUND CONNS SERVER TICKS TICK_US
      one h2load run: prints its TSV rows (round, connections, server, metric, value) from
      h2load's summary and its per-request log (start, status, microseconds to the end of the
      response), with the 50th and 99th percentile latency of the completed requests.
  connections RESULTS --plot PNG [--readme README.md] ...
      the table of medians and the plot of latency and CPU per request against connections.
  bodies RESULTS SAMPLES --plot PNG [--readme README.md] ...
      the table of large-body transfers and the plot of resident memory over time.

Each report rewrites only its own section of the README, between its two markers, and appends
the section at the end of the file when the markers are not there yet.
"""
import argparse
import datetime
import math
import re
import statistics
import subprocess
import sys
from collections import defaultdict

from report import fmt, rewrite_section  # bench/report.py: number format, README sections

SERVERS = ["ours", "nginx", "h2o"]
COLOURS = {"ours": "#d95f02", "nginx": "#1b9e77", "h2o": "#7570b3"}


def now_line(machine, versions):
    when = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    text = f"Measured {when} on {machine}."
    if versions:
        text += f" References: {versions}."
    return text


def percentile(sorted_values, p):
    """Nearest-rank percentile of an ascending list."""
    if not sorted_values:
        return None
    rank = max(1, math.ceil(p / 100 * len(sorted_values)))
    return sorted_values[rank - 1]


def gnuplot(script):
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


# --- one h2load run ---------------------------------------------------------------------------


def h2load_run(a):
    text = open(a.out, errors="replace").read()
    m = re.search(r"finished in ([\d.]+)(s|ms)", text)
    secs = float(m.group(1)) / (1000 if m and m.group(2) == "ms" else 1) if m else None
    m = re.search(r"requests: (\d+) total, \d+ started, (\d+) done", text)
    total, done = (int(m.group(1)), int(m.group(2))) if m else (None, None)

    latencies, statuses = [], defaultdict(int)
    try:
        for line in open(a.log):
            cols = line.split("\t")
            if len(cols) < 3:
                continue
            status = int(cols[1])
            statuses[status] += 1
            if status > 0:
                latencies.append(int(cols[2]))
    except FileNotFoundError:
        pass
    latencies.sort()
    answered = sum(n for s, n in statuses.items() if s > 0)
    ok = sum(n for s, n in statuses.items() if 200 <= s < 300)

    rows = []
    if not secs or total is None:
        rows.append(("broken", 1))
    else:
        # Failed requests (no answer at all) and answers other than 2xx.
        rows += [("scheduled", total), ("done", done), ("answered", answered),
                 ("not2xx", total - ok), ("c429", statuses.get(429, 0))]
        if answered:
            rows += [
                ("rps", answered / secs),
                ("p50_ms", percentile(latencies, 50) / 1000),
                ("p99_ms", percentile(latencies, 99) / 1000),
                ("max_ms", latencies[-1] / 1000),
            ]
            if int(a.ticks) > 0:
                rows.append(("cpu_us", int(a.ticks) * int(a.tick_us) / answered))
    for metric, value in rows:
        print(f"{a.round}\t{a.conns}\t{a.server}\t{metric}\t{value}")


# --- connections ------------------------------------------------------------------------------

CONN_BEGIN, CONN_END = "<!-- bench:connections:begin -->", "<!-- bench:connections:end -->"


def connections(a):
    values, bursts = defaultdict(list), defaultdict(dict)
    rounds = set()
    for line in open(a.results):
        rnd, conns, server, metric, value = line.rstrip("\n").split("\t")
        if rnd == "burst":
            bursts[(int(conns), server)][metric] = float(value)
            continue
        values[(conns, server, metric)].append(float(value))
        if rnd != "all":
            rounds.add(rnd)

    def median(conns, server, metric):
        v = values.get((str(conns), server, metric))
        return statistics.median(v) if v else None

    sizes = sorted({int(c) for (c, s, _m) in values if c != "all" and s in SERVERS})
    lines = [
        "| connections | server | achieved req/s | server CPU µs/req | p50 latency ms | "
        "p99 latency ms | answers not 2xx |",
        "|---:|---|---:|---:|---:|---:|---:|",
    ]
    for n in sizes:
        for s in SERVERS:
            broken = median(n, s, "broken")
            cells = [fmt(median(n, s, k)) for k in ("rps", "cpu_us", "p50_ms", "p99_ms")]
            bad = median(n, s, "not2xx")
            cells.append("broken run" if broken else fmt(bad) if bad else "0")
            lines.append(f"| {n:,} | {s} | " + " | ".join(cells) + " |")

    checks = []
    c429 = sum(sum(values.get((str(n), "ours", "c429"), [])) for n in sizes)
    checks.append(f"429 answers of ours over all loads: {c429:.0f}")
    denial = values.get(("all", "ours", "denial_lines"), [0])[0]
    checks.append("denial lines of ours (\"IP denied\" in its log, or its denial file): "
                  + (f"{denial:.0f} (DENIED)" if denial else "none"))
    order = {"ours": 0, "ours-RHT30s": 1, "nginx": 2, "h2o": 3}
    for (n, label), b in sorted(bursts.items(), key=lambda kv: (kv[0][0], order.get(kv[0][1], 9))):
        if b.get("broken"):
            checks.append(f"{n:,} connections opened at once, {label}: broken run")
            continue
        bad = b["not2xx"]
        checks.append(
            f"{n:,} connections opened at once, one request each, {label}: "
            f"{b['scheduled'] - bad:,.0f} answers 2xx, {bad:,.0f} not"
            + (f" ({b['c429']:.0f} of them 429)" if b["c429"] else "")
            + (f"; p99 latency {fmt(b['p99_ms'])} ms" if "p99_ms" in b else ""))

    # What the burst says about our rate control, when the two runs against ours tell it.
    findings = []
    plain = next((b for (n, l), b in bursts.items() if l == "ours" and not b.get("broken")), None)
    longer = next((b for (n, l), b in bursts.items() if l == "ours-RHT30s" and not b.get("broken")),
                  None)
    if plain and longer and plain["not2xx"] > 0 and longer["not2xx"] == 0 and not c429 \
            and not denial and not plain["c429"]:
        findings.append(
            f"The rate control denied nothing: no 429 and no denial line. The {plain['not2xx']:,.0f}"
            " connections that ours lost in the burst with bench/run.sh's settings were closed by"
            " the request-head timeout (RHT, 1 s by default) before h2load wrote their request;"
            " with RHT 30 s the same burst loses none. A client that opens thousands of"
            " connections at once and is slow to write on them meets our 1 s head timeout, not the"
            " rate control.")
    table = "\n".join([
        now_line(a.machine, a.versions),
        f"{a.rate:,} requests per second in all, {a.seconds} s per load; "
        f"{'median of ' + str(len(rounds)) + ' rounds' if len(rounds) > 1 else 'one round'}.",
        "",
        *lines,
        "",
        *("- " + c for c in checks),
    ])
    print()
    print(table)

    if a.plot:
        plot_connections(a.plot, sizes, median, a.rate)
        print(f"\nplot: {a.plot}")
    if a.readme:
        body = "\n".join([
            "## Scale: connections",
            "",
            "    bench/scale_connections.sh",
            "",
            "How latency and CPU grow with the number of open connections while the request rate",
            "stays the same. Knobs: `BENCH_CONN_RATE` (5000), `BENCH_CONN_SECONDS` (20),",
            "`BENCH_CONN_ROUNDS` (1), `BENCH_CONN_SIZES` (`100 1000 10000`), `BENCH_NO_README=1`.",
            "It takes about 4 minutes and works under `build/bench-scale/connections/`.",
            "",
            "- **Load**: N keep-alive HTTP/1.1 connections (N = 100, 1,000, 10,000) ask for the",
            f"  1 KiB file at {a.rate:,} requests per second in all: each connection follows an h2load",
            f"  timing script with one `GET /1k.txt` every N / {a.rate:,} s (20 ms for 100",
            f"  connections, 2 s for 10,000) for {a.seconds} s. h2load (`--h1 -t 1`) opens the",
            "  connections at the same rate (`-r RATE/100 --rate-period=10ms`), so each connection",
            "  starts its schedule at its own moment and the server sees a steady rate rather than",
            "  N requests every N / RATE seconds. A connection sends its next request only after",
            "  the previous answer.",
            "- **Servers**: ours (`build/release/vorna`, with the `vorna.config` of bench/run.sh:",
            "  loosest rate control, IT 5m), nginx and h2o with bench/run.sh's configurations",
            "  (nginx: 2 workers, `worker_connections 12000`, `worker_rlimit_nofile 20000`; h2o:",
            "  2 threads, `max-connections: 20000`) on ports 19080-19082; the script raises its",
            "  open-file limit to the hard limit (20,000 here). Each round starts the three afresh",
            "  and runs the sizes in ascending order, the servers in an order that rotates.",
            "- **CPU**: utime + stime from `/proc/PID/stat` of the server's processes, read before",
            "  the load and half a second after h2load ends (so opening and closing the connections",
            "  is counted), divided by the answered requests.",
            "- **Latency**: h2load's `--log-file` writes one line per request with the microseconds",
            "  from sending the request to the end of its answer; the 50th and 99th percentiles",
            "  (nearest rank) are computed from those lines, over every answered request.",
            "- **Checks**: every answer must be a 2xx (the last column counts those that were not,",
            "  failed requests included). Our rate control counts every connection opening and",
            "  every busy/idle change (with CII 50,000 per 1 s window, at most 49,999 events a",
            "  second from one address, and all of h2load's connections come from 127.0.0.1); the",
            "  script checks that ours answered no 429 and wrote no denial line. It ends with a",
            "  burst against each server: the largest N connections opened at once (plain",
            "  `h2load --h1 -c N -n N`, no rate), one request each; and the same against ours",
            "  with RHT 30 s (`ours-RHT30s`; RT 1m, as RHT may be at most half of RT), to tell",
            "  the rate control apart from the request-head timeout (RHT, 1 s by default; nginx",
            "  waits 60 s). h2load's one thread connects all N first and writes each first request",
            "  as its connection comes up, up to 2 s later.",
            "",
            table,
            *([""] + findings if findings else []),
            "",
            "![latency and CPU per request against connections](scale-connections.png)",
            "",
            "Profile notes: before 2026-12-16 every thread's deadline sweeper visited each",
            "connection it held every 10 ms, about a million visits a second at 10,000 mostly",
            "idle connections whatever the request rate: 27 % of our samples in that load, and",
            "ours then spent 77 µs per request at 10,000 connections against 35 at 100. The",
            "sweeper is now a timing wheel that visits a connection only when one of its",
            "deadlines may have passed (an idle one about once per idle timeout). Latency on this",
            "shared two-core machine varies more from run to run than CPU does; use",
            "`BENCH_CONN_ROUNDS=3` to judge it.",
        ])
        rewrite_section(a.readme, CONN_BEGIN, CONN_END, body)
        print(f"section written to {a.readme}")


def plot_connections(path, sizes, median, rate):
    data = {}
    for s in SERVERS:
        rows = []
        for n in sizes:
            v = [median(n, s, k) for k in ("p50_ms", "p99_ms", "cpu_us")]
            rows.append(f"{n} " + " ".join(f"{x:.4f}" if x is not None else "NaN" for x in v))
        data[s] = "\n".join(rows) + "\ne\n"
    lat = ", ".join(
        [f"'-' using 1:2 with linespoints lw 2 pt 7 lc rgb '{COLOURS[s]}' title '{s} p50'"
         for s in SERVERS]
        + [f"'-' using 1:3 with linespoints lw 2 dt 2 pt 5 lc rgb '{COLOURS[s]}' title '{s} p99'"
           for s in SERVERS])
    cpu = ", ".join(f"'-' using 1:4 with linespoints lw 2 pt 7 lc rgb '{COLOURS[s]}' title '{s}'"
                    for s in SERVERS)
    script = f"""
set terminal pngcairo size 1100,480 font "sans,11"
set output "{path}"
set multiplot layout 1,2 title "HTTP/1.1 keep-alive, 1 KiB, {rate:,} requests/s in all"
set logscale x 10
set xrange [{min(sizes) / 1.5}:{max(sizes) * 1.5}]
set xlabel "open connections"
set grid
set key top left
set title "latency (solid p50, dashed p99)"
set logscale y 10
set ylabel "ms"
plot {lat}
{''.join(data[s] for s in SERVERS) * 2}
set title "server CPU per request"
unset logscale y
set yrange [0:*]
set ylabel "µs per request"
plot {cpu}
{''.join(data[s] for s in SERVERS)}
unset multiplot
"""
    gnuplot(script)


# --- bodies -----------------------------------------------------------------------------------

BODY_BEGIN, BODY_END = "<!-- bench:bodies:begin -->", "<!-- bench:bodies:end -->"
STATUS_FIELDS = ("VmRSS", "RssAnon", "RssFile")


def read_status(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in STATUS_FIELDS:
                values[key] = int(rest.split()[0])
    return values


def read_smaps(pid):
    """Resident KiB per mapping, keyed by start address and name (the heap grows in place)."""
    mappings, key = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            first = line.split(None, 5)
            if "-" in first[0] and not first[0].endswith(":"):
                start = first[0].split("-")[0]
                name = first[5].strip() if len(first) > 5 else ""
                key = (start, name)
            elif first[0] == "Rss:" and key:
                mappings[key] = mappings.get(key, 0) + int(first[1])
    return mappings


def sample(a):
    """Samples the server's VmRSS, RssAnon and RssFile every 100 ms until SIGTERM; keeps
    /proc/PID/smaps at the first sample and at the highest, and writes the mappings that grew
    most between the two to OUT.grew when it ends."""
    import signal
    import time

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    first = peak_map = None
    peak = -1
    with open(a.out, "w") as out:
        while not stop:
            try:
                v = read_status(a.pid)
                if first is None or v["VmRSS"] > peak:
                    maps = read_smaps(a.pid)
                    first = maps if first is None else first
                    peak, peak_map = v["VmRSS"], maps
            except (OSError, KeyError):
                break
            out.write(f"{time.time():.3f}\t" + "\t".join(str(v[k]) for k in STATUS_FIELDS) + "\n")
            out.flush()
            time.sleep(0.1)
    grew = []
    if first is not None:
        for key, rss in peak_map.items():
            delta = rss - first.get(key, 0)
            if delta > 0:
                grew.append((delta, key))
    grew.sort(reverse=True)
    with open(a.out + ".grew", "w") as f:
        for delta, (start, name) in grew[:3]:
            label = name or f"anonymous mapping at {start}"
            if name == "" and start.startswith("7f"):
                label += " (a thread's malloc arena or an mmap'd allocation)"
            f.write(f"{label}\t{delta}\n")


def body_run(a):
    """One transfer: prints RESULTS rows (transfer, metric, value) and appends the samples,
    with times relative to the start of the transfer, to SAMPLES."""
    t0, t1 = float(a.t0), float(a.t1)
    samples = []
    for line in open(a.samples_raw):
        cols = line.split()
        if len(cols) == 4:
            samples.append((float(cols[0]) - t0, *(int(c) for c in cols[1:])))
    before = [x for x in samples if x[0] < 0]
    during = [x for x in samples if 0 <= x[0] <= t1 - t0 + 0.1]
    rows = [("seconds", t1 - t0), ("mbps", a.bytes / (t1 - t0) / 1e6 if t1 > t0 else 0),
            ("ok", 1 if a.ok == "1" else 0)]
    if before and samples:
        base = before[-1]
        top = max(during or samples, key=lambda x: x[1])
        rows += [("base_kib", base[1]), ("peak_kib", top[1]), ("growth_kib", top[1] - base[1]),
                 ("after_kib", samples[-1][1]), ("anon_growth_kib", top[2] - base[2]),
                 ("file_growth_kib", top[3] - base[3]), ("samples", len(samples))]
    try:
        for i, line in enumerate(open(a.samples_raw + ".grew")):
            name, delta = line.rstrip("\n").split("\t")
            rows.append((f"grew{i}:{name}", int(delta)))
    except FileNotFoundError:
        pass
    for metric, value in rows:
        print(f"{a.transfer}\t{metric}\t{value}")
    with open(a.samples, "a") as out:
        for t, rss, anon, file in samples:
            out.write(f"{a.transfer}\t{t:.3f}\t{rss}\t{anon}\t{file}\n")


def bodies(a):
    values, grew, order = {}, defaultdict(list), []
    for line in open(a.results):
        transfer, metric, value = line.rstrip("\n").split("\t")
        if transfer not in order:
            order.append(transfer)
        if metric.startswith("grew"):
            grew[transfer].append((metric.split(":", 1)[1], float(value)))
        else:
            values[(transfer, metric)] = float(value)

    def mib(kib):
        return None if kib is None else kib / 1024

    lines = [
        "| transfer | MB/s | seconds | RSS before MiB | RSS peak MiB | growth MiB | "
        "of it anonymous MiB | RSS after MiB | complete |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    notes = []
    for t in order:
        v = lambda m: values.get((t, m))
        cells = [fmt(v("mbps")), fmt(v("seconds")), fmt(mib(v("base_kib"))), fmt(mib(v("peak_kib"))),
                 fmt(mib(v("growth_kib"))), fmt(mib(v("anon_growth_kib"))), fmt(mib(v("after_kib"))),
                 "yes" if v("ok") else "NO"]
        lines.append(f"| {t} | " + " | ".join(cells) + " |")
        growth = v("growth_kib") or 0
        if growth > 8 * 1024 and grew[t]:
            where = ", ".join(f"{name} +{fmt(kib / 1024)} MiB" for name, kib in grew[t])
            notes.append(f"{t}: the mappings that grew most (/proc/PID/smaps at the first sample "
                         f"against the peak): {where}")
    size = a.size_mib
    verdict = []
    for t in order:
        g = values.get((t, "growth_kib"))
        if g is not None:
            verdict.append((t, g / 1024))
    flat = [t for t, g in verdict if g <= 16]
    grows = [(t, g) for t, g in verdict if g > 16]
    if flat and not grows:
        summary = (f"Resident memory stays flat in every transfer: the highest growth is "
                   f"{fmt(max(g for _t, g in verdict))} MiB for a {size:,} MiB body (flat = a peak "
                   "within 16 MiB of the level before the transfer).")
    else:
        summary = ("Resident memory stays flat (a peak within 16 MiB of the level before the "
                   "transfer) in " + ("; ".join(flat) if flat else "no transfer") + ".")
    if grows:
        summary += " It grows in " + "; ".join(
            f"{t} (+{fmt(g)} MiB, {fmt(g / size * 100)} % of the body)" for t, g in grows) + "."
    table = "\n".join([
        now_line(a.machine, a.versions),
        f"Body size {size:,} MiB; one transfer each, on a fresh server.",
        "",
        *lines,
        "",
        summary,
        *(["", *("- " + n for n in notes)] if notes else []),
    ])
    print()
    print(table)
    if a.plot:
        plot_bodies(a.plot, a.samples, order)
        print(f"\nplot: {a.plot}")
    if a.readme:
        body = "\n".join([
            "## Scale: large bodies",
            "",
            "    bench/scale_bodies.sh",
            "",
            "Whether our server's memory grows with the size of a body. Knobs: `BENCH_BODY_MIB`",
            "(1024), `BENCH_NO_README=1`. It takes about a minute and works under",
            "`build/bench-scale/bodies/`; the body file is deleted at the end.",
            "",
            f"- **Load**: one {size:,} MiB file of random bytes, sent four ways with curl, each on a",
            "  freshly started server after one small request of the same kind: downloaded",
            "  (`GET /big.bin`) over plain HTTP/1.1 and over HTTP/2 with TLS, and uploaded",
            "  (`curl -T big.bin -X POST`, so with Content-Length) to `/upload.sink`, whose",
            "  extension names the CGI program `bench/tools/cgi_sink.c` (localhost's `\"?\"`",
            "  section, as bench/run.sh configures `cgi-hello`); the program reads its whole",
            "  standard input and answers with the byte count, which must equal the file size.",
            "- **Server**: ours (`build/release/vorna`) with bench/run.sh's `vorna.config`, plus",
            "  RT 5m and WT 5m: the whole-request read timeout (RT, 5 s by default) would otherwise",
            "  end an upload slower than about 200 MB/s.",
            "- **Memory**: VmRSS (with RssAnon and RssFile) from `/proc/PID/status` of the server",
            "  process every 100 ms, from half a second before the transfer to a second after it.",
            "  Before = the last sample before the transfer, peak = the highest during it, after =",
            "  the last sample. When it grows by more than 8 MiB, the mappings of",
            "  `/proc/PID/smaps` that grew most are listed under the table. The CGI program is a",
            "  process of its own and is not counted.",
            "- **Throughput**: the body size over curl's whole transfer time, in MB/s (10^6 bytes).",
            "",
            table,
            "",
            "![resident memory of our server during each transfer](scale-bodies.png)",
            "",
            "RT (5 s by default) bounds the whole request, body included: an upload slower than",
            "that is cut. Since 2026-12-16 the program behind a cut body is ended and the client",
            "gets 408 (or, when the program had begun its answer, sees that answer cut); before,",
            "the program saw a plain end of input and answered 200 from part of the body (found",
            "with a 1,000,000,000-byte upload held to 100 MB/s: 525,139,968 bytes counted).",
        ])
        rewrite_section(a.readme, BODY_BEGIN, BODY_END, body)
        print(f"section written to {a.readme}")


def plot_bodies(path, samples_path, order):
    series = defaultdict(list)
    for line in open(samples_path):
        transfer, t, rss, _anon, _file = line.rstrip("\n").split("\t")
        series[transfer].append(f"{t} {int(rss) / 1024:.2f}")
    colours = ["#1b9e77", "#d95f02", "#7570b3", "#e7298a"]
    plots = ", ".join(f"'-' using 1:2 with lines lw 2 lc rgb '{colours[i % 4]}' title '{t}'"
                      for i, t in enumerate(order))
    data = "".join("\n".join(series[t]) + "\ne\n" for t in order)
    gnuplot(f"""
set terminal pngcairo size 1000,480 font "sans,11"
set output "{path}"
set title "our server's resident memory (VmRSS) during each transfer"
set xlabel "seconds from the start of the transfer"
set ylabel "MiB"
set yrange [0:*]
set grid
set key bottom right
plot {plots}
{data}""")


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="command", required=True)
    p = sub.add_parser("h2load-run")
    for name in ("out", "log", "round", "conns", "server", "ticks", "tick_us"):
        p.add_argument(name)
    p = sub.add_parser("connections")
    p.add_argument("results")
    p.add_argument("--machine", default="")
    p.add_argument("--versions", default="")
    p.add_argument("--rate", type=int, required=True)
    p.add_argument("--seconds", type=int, required=True)
    p.add_argument("--plot")
    p.add_argument("--readme")
    p = sub.add_parser("sample")
    p.add_argument("pid")
    p.add_argument("out")
    p = sub.add_parser("body-run")
    for name in ("transfer", "samples_raw", "samples", "t0", "t1", "ok"):
        p.add_argument(name)
    p.add_argument("bytes", type=int)
    p = sub.add_parser("bodies")
    p.add_argument("results")
    p.add_argument("samples")
    p.add_argument("--machine", default="")
    p.add_argument("--versions", default="")
    p.add_argument("--size-mib", type=int, required=True)
    p.add_argument("--plot")
    p.add_argument("--readme")
    a = ap.parse_args()
    if a.command == "sample":
        sample(a)
    elif a.command == "body-run":
        body_run(a)
    elif a.command == "bodies":
        bodies(a)
    elif a.command == "h2load-run":
        h2load_run(a)
    elif a.command == "connections":
        connections(a)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env bash
# How the server's cost grows with the number of sites: for each size, a generated start
# directory (every site a directory with an "@" holding a small index.html, plus the site
# "localhost" that the request load asks) is served by the release binary, and the script
# measures
#   - the first pass at start-up: CPU and wall time from exec until the HTTP port accepts
#     (the listeners open right after that pass), and VmRSS at that moment;
#   - one periodic pass with nothing changed: the main-loop thread's CPU time and wall time
#     (on-CPU plus run-queue wait, from /proc/PID/task/TID/schedstat) over BENCH_PASSES pass
#     periods (fewer when the periods are long: the window lasts at most a minute), divided by
#     their number; the first periodic pass is left out of the window;
#   - HTTP/1.1 server CPU per request for a 1 KiB file at a fixed rate (bench/run.sh's h1rate
#     method: h2load --h1 -c 50 with a timing script), against the site "localhost", in a run
#     whose pass period is too long for a pass to fall inside the load.
# Results: build/bench-sites/results.tsv, a markdown table (printed, and written into
# bench/README.md between the bench:sites markers) and the plot bench/scale-sites.png.
#
# Usage: bench/scale_sites.sh   (after building build/release/vorna; make bench calls it)
# Knobs: BENCH_SITES ("100 1000 10000 100000"), BENCH_PASSES (5), BENCH_PASS_SECONDS (the pass
#        period of the idle run; by default 3 times the first pass's wall time, 1 to 30 s),
#        BENCH_RATE (10000 requests per second scheduled), BENCH_SECONDS (5, length of the
#        request load), VORNA_BIN (build/release/vorna), BENCH_NO_README=1 to print only.
# Every new site asks for a certificate; the server finds a stand-in certbot first on its PATH
# that fails at once, so no request leaves the machine (those failures go on in the background,
# one every 100 ms, during the measurements).
# The generated start directories are kept (build/bench-sites/root-N, about 12 KB of disk per
# site) so that later runs skip generating them.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
TOP=$(cd "$HERE/.." && pwd)
BIN=${VORNA_BIN:-$TOP/build/release/vorna}
WORK=$TOP/build/bench-sites
SITES=${BENCH_SITES:-"100 1000 10000 100000"}
PASSES=${BENCH_PASSES:-5}
PERIOD=${BENCH_PASS_SECONDS:-}
RATE=${BENCH_RATE:-10000}
SECS=${BENCH_SECONDS:-5}
RESULTS=$WORK/results.tsv

LOG_TAG=bench-sites
# shellcheck source=bench/scale_lib.sh
source "$HERE/scale_lib.sh"

[ -x "$BIN" ] || die "no server binary at $BIN (build the release binary first)"
need_tools h2load gnuplot python3
mkdir -p "$WORK/logs" "$WORK/bin"
printf '#!/bin/sh\nexit 1\n' >"$WORK/bin/certbot"
chmod +x "$WORK/bin/certbot"
ulimit -n "$(ulimit -Hn)"

# Generates the start directory of `n` sites once; a finished one is marked by root-N.done.
generate() {  # n
  local n=$1 root=$WORK/root-$1
  [ -e "$root.done" ] && return
  log "generating $n sites in $root"
  rm -rf "$root"
  python3 - "$root" "$n" <<'EOF'
import base64, os, sys
root, n = sys.argv[1], int(sys.argv[2])
os.makedirs(f"{root}/localhost/@")
with open(f"{root}/localhost/@/1k.txt", "w") as f:
    f.write(base64.b64encode(os.urandom(768)).decode())
with open(f"{root}/localhost/@/index.html", "w") as f:
    f.write("<p>localhost</p>\n")
for i in range(1, n):
    d = f"{root}/s{i:06d}.bench.test/@"
    os.makedirs(d)
    with open(f"{d}/index.html", "w") as f:
        f.write(f"<p>site {i}</p>\n")
EOF
  : >"$root.done"
}

# One size: two runs of the binary on root-N, printing one TSV line.
measure() {  # n
  python3 - "$BIN" "$WORK" "$1" "$PASSES" "$RATE" "$SECS" "$PERIOD" <<'EOF'
import math, os, re, signal, socket, subprocess, sys, time

binary, work, n, passes, rate, secs = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:7])
fixed_period = int(sys.argv[7]) if sys.argv[7] else None
root = f"{work}/root-{n}/"
# The loosest rate control the settings allow, as bench/run.sh sets it, so that the load is never
# denied; a denial log left by an earlier run goes.
with open(f"{root}vorna.config", "w") as f:
    f.write('{".":{"CIL":"100","CIS":"5000","CII":"50000","IT":"5m"}}\n')
if os.path.exists(f"{root}vorna.denials"):
    os.remove(f"{root}vorna.denials")

def log(text):
    print(time.strftime("[bench-sites %H:%M:%S] ") + text, file=sys.stderr, flush=True)

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def threads(pid):
    """tid -> (on-CPU ns, run-queue wait ns) of every thread of the process."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                cpu, wait, _ = f.read().split()
            out[tid] = (int(cpu), int(wait))
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass
    return out

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

class Server:
    def __init__(self, period, name):
        self.http, self.https = free_port(), free_port()
        self.log_path = f"{work}/logs/{name}-{n}.log"
        env = dict(os.environ, VORNA_DIR=root, VORNA_HTTP_PORT=str(self.http),
                   VORNA_HTTPS_PORT=str(self.https), VORNA_PASS_SECONDS=str(period),
                   PATH=f"{work}/bin:/usr/bin:/bin")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([binary], cwd=root, env=env, stdout=open(self.log_path, "w"),
                                     stderr=subprocess.STDOUT)
        # The listeners open once the first pass is done: poll with a connect.
        deadline = self.started + 600
        while True:
            if self.proc.poll() is not None:
                sys.exit(f"the server ended early; see {self.log_path}")
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.http)) == 0:
                    break
            if time.monotonic() > deadline:
                self.stop()
                sys.exit("the server did not open its port within 600 s")
            # Every millisecond at first; a slow start is timed to within 1 %.
            time.sleep(min(0.05, max(0.001, (time.monotonic() - self.started) / 100)))
        self.ready = time.monotonic()
        self.ready_cpu_ns = sum(cpu for cpu, _ in threads(self.proc.pid).values())
        self.ready_rss = rss_kib(self.proc.pid)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def output(self):
        with open(self.log_path) as f:
            return f.read()

# Run 1: no periodic pass (a one-day period). Start-up figures, then the fixed-rate load.
one = Server(86400, "load")
startup_wall_ms = (one.ready - one.started) * 1000
startup_cpu_ms = one.ready_cpu_ns / 1e6
step = 50 * 1000.0 / rate  # milliseconds between two requests of one connection
script = f"{work}/timing-{n}.txt"
with open(script, "w") as f:
    for i in range(int(secs * 1000 / step)):
        f.write(f"{i * step:.3f}\thttp://localhost:{one.http}/1k.txt\n")
before = sum(cpu for cpu, _ in threads(one.proc.pid).values())
h2 = subprocess.run(["timeout", "-k", "5", str(secs + 30), "h2load", "--h1", "-c", "50", "-t",
                     "1", f"--timing-script-file={script}"], capture_output=True, text=True)
after = sum(cpu for cpu, _ in threads(one.proc.pid).values())
with open(f"{work}/logs/h2load-{n}.txt", "w") as f:
    f.write(h2.stdout + h2.stderr)
m = re.search(r"finished in ([\d.]+)(ms|s)", h2.stdout)
done = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded", h2.stdout)
if not m or not done or int(done.group(1)) == 0:
    one.stop()
    sys.exit(f"h2load failed; see {work}/logs/h2load-{n}.txt")
elapsed = float(m.group(1)) / (1000 if m.group(2) == "ms" else 1)
requests, succeeded = int(done.group(1)), int(done.group(2))
h1_rps = requests / elapsed
h1_cpu_us = (after - before) / 1000 / requests
one.stop()

# Run 2: a period well above the start-up pass's wall time (a periodic pass also checks every
# registered site, so it may cost more than the first). The window starts half a period after
# the first periodic pass and spans `passes` periods, so it holds exactly `passes` passes as long
# as each pass is shorter than the period.
period = fixed_period or min(30, max(1, math.ceil(3 * startup_wall_ms / 1000)))
passes = max(2, min(passes, 60 // period))  # a window of at most a minute
two = Server(period, "idle")
time.sleep(1.5 * period - (time.monotonic() - two.ready) % period)
t0, s0 = time.monotonic(), threads(two.proc.pid)
time.sleep(passes * period)
t1, s1 = time.monotonic(), threads(two.proc.pid)
rss_idle = rss_kib(two.proc.pid)
two.stop()
# The main loop's thread is the last one the server starts (after its listeners and the
# certificate job's threads), so it has the highest thread id.
loop = max(s1, key=int)
loop_cpu = s1[loop][0] - s0.get(loop, (0, 0))[0]
loop_wait = s1[loop][1] - s0.get(loop, (0, 0))[1]
pass_cpu_ms = loop_cpu / passes / 1e6
pass_wall_ms = (loop_cpu + loop_wait) / passes / 1e6
process_cpu_ms = sum(s1[t][0] - s0.get(t, (0, 0))[0] for t in s1) / passes / 1e6
if (loop_cpu + loop_wait) / 1e9 > 0.8 * (t1 - t0):
    log(f"{n} sites: the passes nearly fill the period of {period} s; they may have run back to "
        "back (set BENCH_PASS_SECONDS higher)")
unexpected = [line for line in (one.output() + two.output()).splitlines()
              if "filesystem" in line or "Start dir:" in line or "Sites kept" in line
              or "denied" in line]
if unexpected:
    log(f"{n} sites: unexpected lines in {work}/logs: {unexpected[:3]}")

log(f"{n} sites: first pass {startup_cpu_ms:.1f} ms CPU, {startup_wall_ms:.1f} ms wall; "
    f"periodic pass {pass_cpu_ms:.3f} ms CPU, {pass_wall_ms:.3f} ms wall (period {period} s); "
    f"RSS {one.ready_rss} KiB; HTTP/1.1 {h1_cpu_us:.1f} us/req at {h1_rps:.0f} req/s")
print("\t".join(str(v) for v in (
    n, f"{startup_cpu_ms:.2f}", f"{startup_wall_ms:.2f}", f"{pass_cpu_ms:.4f}",
    f"{pass_wall_ms:.4f}", f"{process_cpu_ms:.4f}", period, one.ready_rss, rss_idle,
    f"{h1_cpu_us:.2f}", f"{h1_rps:.0f}", requests - succeeded)))
EOF
}

printf 'sites\tfirst_pass_cpu_ms\tfirst_pass_wall_ms\tpass_cpu_ms\tpass_wall_ms\tprocess_cpu_ms_per_period\tperiod_s\trss_start_kib\trss_idle_kib\th1_cpu_us_per_req\th1_rps\th1_failed\n' >"$RESULTS"
START=$(date +%s)
for n in $SITES; do
  generate "$n"
  log "measuring $n sites"
  measure "$n" >>"$RESULTS"
done
log "took $(($(date +%s) - START)) s"

# The table, the plot and the section of bench/README.md.
python3 - "$RESULTS" "$WORK/table.md" "$WORK/plot.tsv" <<'EOF'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])][1:]
def num(text, digits):
    v = float(text)
    return f"{v:,.{digits}f}"
table = ["| sites | first pass: CPU ms | first pass: wall ms | periodic pass, nothing changed: CPU ms | periodic pass: wall ms | RSS after start-up (MiB) | HTTP/1.1 1 KiB: server CPU µs/req | achieved req/s |",
         "|---:|---:|---:|---:|---:|---:|---:|---:|"]
with open(sys.argv[3], "w") as plot:
    for r in rows:
        table.append(f"| {int(r[0]):,} | {num(r[1], 1)} | {num(r[2], 1)} | {num(r[3], 3)} | "
                     f"{num(r[4], 3)} | {float(r[7]) / 1024:,.1f} | {num(r[9], 1)} | {num(r[10], 0)} |")
        plot.write("\t".join([r[0], r[1], r[3], str(float(r[7]) / 1024), r[9]]) + "\n")
open(sys.argv[2], "w").write("\n".join(table) + "\n")
EOF
cat "$WORK/table.md"

gnuplot <<EOF
set terminal pngcairo size 1200,420 font "sans,10"
set output "$HERE/scale-sites.png"
set multiplot layout 1,3 title "Cost against the number of sites ($(nproc) cores)"
set logscale x
set xlabel "sites"
set grid
set key top left
set logscale y
set title "pass CPU (ms)"
plot "$WORK/plot.tsv" using 1:2 with linespoints title "first pass", \
     "" using 1:(\$3 > 0.001 ? \$3 : 0.001) with linespoints title "periodic pass, nothing changed"
unset logscale y
set yrange [0:*]
set title "RSS after start-up (MiB)"
plot "$WORK/plot.tsv" using 1:4 with linespoints notitle
set title "HTTP/1.1 1 KiB: server CPU per request (µs)"
plot "$WORK/plot.tsv" using 1:5 with linespoints notitle
unset multiplot
EOF
log "plot: $HERE/scale-sites.png"

[ "${BENCH_NO_README:-}" = 1 ] && exit 0
python3 - "$HERE/README.md" "$WORK/table.md" "$(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), kernel $(uname -r)" "$PASSES" "$RATE" "$SECS" <<'EOF'
import datetime, sys, textwrap
readme, table, machine, passes, rate, secs = sys.argv[1:]
begin, end = "<!-- bench:sites:begin -->", "<!-- bench:sites:end -->"
text = (f"`bench/scale_sites.sh`, {datetime.date.today()}, {machine}. Periodic pass: the "
        f"main-loop thread over {passes} pass periods, or as many as fit in a minute (the first "
        f"periodic pass left out), CPU and wall time (on-CPU plus run-queue wait) per period; "
        f"the tick also sweeps expired sessions and denials and looks at loaded certificates. "
        f"First pass: from exec until the HTTP port accepts. HTTP/1.1: {int(rate):,} requests "
        f"per second scheduled for {secs} s over 50 keep-alive connections to `localhost`, "
        f"server CPU of all threads divided by the answers.")
body = (begin + "\n" + textwrap.fill(text, 100) + "\n\n" + open(table).read()
        + "\n![cost against the number of sites](scale-sites.png)\n" + end)
text = open(readme).read()
if begin in text and end in text:
    head, rest = text.split(begin, 1)
    text = head + body + rest.split(end, 1)[1]
else:
    text = text.rstrip("\n") + "\n\n## Scale: sites\n\n" + body + "\n"
open(readme, "w").write(text)
EOF
log "updated $HERE/README.md"

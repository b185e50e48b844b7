#!/usr/bin/env python3
"""Soak run: the release binary under the attacks that once hurt it, round after round.

Each round runs four attacks against one server process on loopback and, after each, prints
the server's resident memory, its open descriptors, the programs still running under it, and
whether a normal GET (plain and TLS), the HTTPS redirect and the configuration (index names and
a preprocessor) survived:

  descriptors   about 1,100 idle connections from as many loopback addresses, with the
                server's descriptor limit at 1,024, held across several passes
  zero-window   HTTP/2 connections asking for 240 large files each, with a flow-control
                window of 0
  stalled       HTTP/2 connections that open their windows, ask for far more than the socket
                buffers hold and then read nothing
  programs      requests to a program that never answers (it starts a child and waits), half
                of whose clients leave at once and half stay until the write deadline

Usage: python3 bench/soak.py [--binary build/release/vorna] [--rounds 2] [--hold 6]
Exit status 1 when anything did not survive.
"""

import argparse
import os
import resource
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

HOST = "soak.test"  # HTTPS on, so plain HTTP is redirected
PLAIN = "plain.test"  # plain HTTP only
WRITE_TIMEOUT_SECONDS = 4
PASS_SECONDS = 2
SERVER_FD_LIMIT = 1024


class Sources:
    """Loopback source addresses, each used once, so that the rate control (which counts per
    address) sees every check and every attacking connection as a visitor of its own."""

    def __init__(self):
        self.next = 0

    def take(self):
        self.next += 1
        n = self.next
        return f"127.{10 + n // 62500}.{(n // 250) % 250 + 1}.{n % 250 + 1}"


SOURCES = Sources()


def connect(port, timeout=5.0, blocking=True):
    s = socket.socket()
    s.bind((SOURCES.take(), 0))
    if blocking:
        s.settimeout(timeout)
        s.connect(("127.0.0.1", port))
    else:
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
    return s


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def make_start_directory(root):
    """Two sites, a large file, two programs and a certificate; WT short enough to see."""
    for site in (HOST, PLAIN):
        write(f"{root}/{site}/@/index.html", f"<p>{site}</p>")
        write(f"{root}/{site}/@/page.quick", "source text, never served as it is")
        write(f"{root}/{site}/@/page.hang", "")
    with open(f"{root}/{HOST}/@/big.bin", "wb") as f:
        f.write(os.urandom(8 * 1024 * 1024))
    programs = f"{root}/programs"
    write(f"{programs}/quick", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nquick'\n", 0o755)
    write(f"{programs}/hang", "#!/bin/sh\nsleep 600 &\nwait\n", 0o755)
    # A stand-in certbot: the soak never talks to a certificate authority.
    write(f"{root}/bin/certbot", "#!/bin/sh\nexit 1\n", 0o755)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-days", "30", "-subj", f"/CN={HOST}", "-addext", f"subjectAltName=DNS:{HOST}",
         "-keyout", f"{root}/{HOST}/privkey.pem", "-out", f"{root}/{HOST}/fullchain.pem"],
        check=True, capture_output=True)
    host_sections = (
        '"-":{"index.html":""},'
        f'"?":{{"quick":"{programs}/quick","hang":"{programs}/hang"}}')
    write(f"{root}/vorna.config",
          "{"
          f'"{HOST}":{{"":{{{host_sections},"!":{{"S":"1"}}}}}},'
          f'"{PLAIN}":{{"":{{{host_sections}}}}},'
          f'".":{{"WT":"{WRITE_TIMEOUT_SECONDS}s"}}'
          "}")


class Server:
    def __init__(self, binary, root):
        self.http_port = free_port()
        self.https_port = free_port()
        env = {
            "PATH": f"{root}/bin:/usr/local/bin:/usr/bin:/bin",
            "HOME": root,
            "VORNA_DIR": root + "/",
            "VORNA_HTTP_PORT": str(self.http_port),
            "VORNA_HTTPS_PORT": str(self.https_port),
            "VORNA_PASS_SECONDS": str(PASS_SECONDS),
        }

        def limit_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (SERVER_FD_LIMIT, SERVER_FD_LIMIT))

        self.log = open(f"{root}/server.log", "wb")
        self.process = subprocess.Popen([binary], cwd=root, env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT, preexec_fn=limit_descriptors)

    def alive(self):
        return self.process.poll() is None

    def rss_mib(self):
        try:
            with open(f"/proc/{self.process.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) / 1024
        except OSError:
            pass
        return 0.0

    def descriptors(self):
        try:
            return len(os.listdir(f"/proc/{self.process.pid}/fd"))
        except OSError:
            return -1

    def programs(self):
        """Processes below the server (programs and what they started)."""
        count = 0
        pending = [self.process.pid]
        while pending:
            parent = pending.pop()
            try:
                with open(f"/proc/{parent}/task/{parent}/children") as f:
                    kids = [int(p) for p in f.read().split()]
            except OSError:
                kids = []
            count += len(kids)
            pending.extend(kids)
        return count

    def stop(self):
        if self.alive():
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
        self.log.close()


# --- clients ------------------------------------------------------------------------------------


def http_get(port, host, path, timeout=5.0):
    """(status, body) of one HTTP/1.1 GET, or (0, error text)."""
    try:
        with connect(port, timeout) as s:
            # HTTP/1.0: the body is delimited by the close, never chunked.
            s.sendall(f"GET {path} HTTP/1.0\r\nHost: {host}\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError as e:
        return 0, str(e)
    return parse_response(data)


def parse_response(data):
    """(status, body) of a response whose body ends with the connection."""
    head, _, body = data.partition(b"\r\n\r\n")
    try:
        return int(head.split(b" ")[1]), body.decode(errors="replace")
    except (IndexError, ValueError):
        return 0, "no answer"


def tls_context(alpn):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(alpn)
    return ctx


def https_get(port, path):
    try:
        with connect(port) as raw:
            with tls_context(["http/1.1"]).wrap_socket(raw, server_hostname=HOST) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n"
                          .encode())
                data = b""
                while True:
                    try:
                        chunk = s.recv(65536)
                    except ssl.SSLError:
                        break
                    if not chunk:
                        break
                    data += chunk
    except OSError as e:
        return 0, str(e)
    return parse_response(data)


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def request_block(path, authority=HOST):
    """HPACK: GET, https, then :path and :authority as literals with indexed names."""
    return (b"\x82\x87\x04" + bytes([len(path)]) + path.encode() + b"\x01" +
            bytes([len(authority)]) + authority.encode())


def h2_connect(port, settings, rcvbuf=None):
    raw = socket.socket()
    raw.bind((SOURCES.take(), 0))
    if rcvbuf:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    raw.settimeout(5)
    raw.connect(("127.0.0.1", port))
    s = tls_context(["h2"]).wrap_socket(raw, server_hostname=HOST)
    payload = b"".join(struct.pack(">HI", k, v) for k, v in settings)
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0, payload))
    # Wait for the server's settings and acknowledge them, so its windows are in force.
    s.recv(65536)
    s.sendall(frame(0x4, 0x1, 0))
    return s


# --- the attacks --------------------------------------------------------------------------------


def attack_descriptors(server, hold):
    """Idle connections from distinct addresses, more than the server has descriptors for."""
    conns = []
    for _ in range(1100):
        try:
            conns.append(connect(server.http_port, blocking=False))
        except OSError:
            continue
    return hold_then_close(server, conns, hold)


def attack_zero_window(server, hold):
    conns = []
    for _ in range(8):
        s = h2_connect(server.https_port, [(0x4, 0)])
        s.sendall(b"".join(frame(0x1, 0x5, 1 + 2 * k, request_block("/big.bin"))
                           for k in range(240)))
        conns.append(s)
    return hold_then_close(server, conns, hold)


def attack_stalled(server, hold):
    conns = []
    for _ in range(4):
        s = h2_connect(server.https_port, [(0x4, 0x7FFFFFFF)], rcvbuf=4096)
        s.sendall(frame(0x8, 0, 0, struct.pack(">I", 0x7FFFFFFF - 65535)) +
                  b"".join(frame(0x1, 0x5, 1 + 2 * k, request_block("/big.bin"))
                           for k in range(100)))
        conns.append(s)
    return hold_then_close(server, conns, max(hold, WRITE_TIMEOUT_SECONDS + 2))


def attack_programs(server, hold):
    leaving, staying = [], []
    for i in range(40):
        s = connect(server.http_port)
        s.sendall(f"GET /page.hang HTTP/1.1\r\nHost: {PLAIN}\r\n\r\n".encode())
        (leaving if i % 2 == 0 else staying).append(s)
    time.sleep(0.5)
    for s in leaving:
        s.close()
    return hold_then_close(server, staying, max(hold, WRITE_TIMEOUT_SECONDS + 2))


def hold_then_close(server, conns, seconds):
    """Keeps the attack's connections open for `seconds`; the server's peak memory meanwhile."""
    peak = 0.0
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        peak = max(peak, server.rss_mib())
        time.sleep(0.2)
    for s in conns:
        s.close()
    return peak


# --- checks -------------------------------------------------------------------------------------


def survival(server):
    """What still works, each as ok / what was seen instead."""
    checks = {}
    status, body = http_get(server.http_port, PLAIN, "/")
    checks["GET"] = "ok" if (status, body) == (200, f"<p>{PLAIN}</p>") else f"{status}"
    status, body = https_get(server.https_port, "/")
    checks["HTTPS"] = "ok" if (status, body) == (200, f"<p>{HOST}</p>") else f"{status}"
    status, _ = http_get(server.http_port, HOST, "/")
    redirect = status == 301
    status, body = http_get(server.http_port, PLAIN, "/page.quick")
    program = (status, body) == (200, "quick")
    checks["config"] = "ok" if redirect and program else \
        f"redirect={'ok' if redirect else 'lost'} program={'ok' if program else 'lost'}"
    return checks


def report_line(name, server, peak):
    # Let the server settle: a pass, programs reaped, connections closed.
    time.sleep(PASS_SECONDS + 1)
    checks = survival(server) if server.alive() else {"GET": "dead", "HTTPS": "dead",
                                                      "config": "dead"}
    print(f"{name:<14} {peak:>9.1f} {server.rss_mib():>9.1f} {server.descriptors():>5} "
          f"{server.programs():>8}   {checks['GET']:<5} {checks['HTTPS']:<5} {checks['config']}",
          flush=True)
    return server.alive() and server.programs() == 0 and all(v == "ok" for v in checks.values())


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default=os.path.join(top, "build/release/vorna"))
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("SOAK_ROUNDS", "2")))
    parser.add_argument("--hold", type=float, default=float(os.environ.get("SOAK_HOLD", "6")),
                        help="seconds each attack is held")
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no server binary at {args.binary} (make build)")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))

    root = tempfile.mkdtemp(prefix="vorna-soak-")
    make_start_directory(root)
    server = Server(args.binary, root)
    ok = True
    try:
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and https_get(server.https_port, "/")[0] != 200:
            time.sleep(0.2)
        print(f"{'attack':<14} {'peak MiB':>9} {'RSS MiB':>9} {'fds':>5} {'programs':>8}   "
              f"{'GET':<5} {'HTTPS':<5} config", flush=True)
        ok &= report_line("start", server, server.rss_mib())
        attacks = [("descriptors", attack_descriptors), ("zero-window", attack_zero_window),
                   ("stalled", attack_stalled), ("programs", attack_programs)]
        for round_number in range(args.rounds):
            for name, attack in attacks:
                try:
                    peak = attack(server, args.hold)
                except OSError as e:
                    print(f"{name}: the attack itself failed: {e}", flush=True)
                    peak = server.rss_mib()
                ok &= report_line(f"{name}#{round_number + 1}", server, peak)
    finally:
        server.stop()
        if ok:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print(f"kept {root} (server.log holds the server's output)")
    print("survived" if ok else "NOT survived")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

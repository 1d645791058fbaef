"""The reference update server under load: 50 concurrent clients, each on a
keep-alive connection, alternately fetching a release manifest and a 256 KiB
Range of a large file (what update clients do), against `tesmor-cmd serve`
and nginx serving the same root, in the same run. Prints requests per
second, p50 and p99 latency for each, the throughput ratio, and how long a
request waits while 16 idle connections are held open. Then 50 clients that
open a new connection for every request (clients that do not keep
connections alive), against the server with its default listen backlog (the
system's most), with the backlog of 5 it once had, and nginx: p99 and the
accept queue's overflows, with the p99 ratio against nginx.

Runs in a private network namespace when it can, so the overflow counts are
this run's own. BENCH_SERVE_SECONDS (default 5) sets each measuring time.
"""
import http.client
import json
import multiprocessing
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from tesmor_testing.servers import Nginx, UpdateServerProcess

CLIENTS = 50
PROCESSES = 5
SECONDS = float(os.environ.get("BENCH_SERVE_SECONDS", "5"))
BIG = 16 << 20
RANGE = 256 << 10
MANIFEST = "/k1/media/update/manifest--Shop-linux-x64.json"
BIG_PATH = "/k1/media/update/Shop-1.0-Linux/big.bin"


def make_root(root):
    area = root / "k1" / "media" / "update"
    (area / "Shop-1.0-Linux").mkdir(parents=True)
    (area / "Shop-1.0-Linux" / "big.bin").write_bytes(os.urandom(BIG))
    files = {f"lib/pkg{i // 100}/mod{i}.py": "%064x" % random.getrandbits(256) for i in range(2500)}
    (area / "manifest--Shop-linux-x64.json").write_text(json.dumps(
        {"app_name": "Shop", "version": "1.0", "os": "linux", "arch": "x64", "files": files}, indent=2))


def run_threads(run, threads):
    """Runs run(n) for n in range(threads), each in a thread of its own, to the end."""
    ts = [threading.Thread(target=run, args=(n,)) for n in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


def client_worker(args):
    port, threads, seconds, seed = args
    lat, errors = [], [0]
    lock = threading.Lock()
    stop = time.monotonic() + seconds

    def run(n):
        rng = random.Random(seed * 1000 + n)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        mine, i = [], 0
        while time.monotonic() < stop:
            if i % 2:
                first = rng.randrange(0, BIG - RANGE)
                path, headers = BIG_PATH, {"Range": f"bytes={first}-{first + RANGE - 1}"}
            else:
                path, headers = MANIFEST, {}
            i += 1
            t0 = time.perf_counter()
            try:
                conn.request("GET", path, headers=headers)
                r = conn.getresponse()
                r.read()
                if r.status not in (200, 206):
                    raise OSError(r.status)
                mine.append(time.perf_counter() - t0)
            except (OSError, http.client.HTTPException):
                with lock:
                    errors[0] += 1
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.close()
        with lock:
            lat.extend(mine)

    run_threads(run, threads)
    return lat, errors[0]


def new_connection_worker(args):
    """Clients that open a new connection for every manifest GET."""
    port, threads, seconds, seed = args
    lat, errors = [], [0]
    lock = threading.Lock()
    stop = time.monotonic() + seconds

    def run(n):
        mine = []
        while time.monotonic() < stop:
            t0 = time.perf_counter()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            try:
                conn.request("GET", MANIFEST, headers={"Connection": "close"})
                r = conn.getresponse()
                r.read()
                if r.status != 200:
                    raise OSError(r.status)
                mine.append(time.perf_counter() - t0)
            except (OSError, http.client.HTTPException):
                with lock:
                    errors[0] += 1
            finally:
                conn.close()
        with lock:
            lat.extend(mine)

    run_threads(run, threads)
    return lat, errors[0]


def listen_overflows():
    """The TCP ListenOverflows counter of this network namespace."""
    lines = Path("/proc/net/netstat").read_text().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split()[1:], values.split()[1:]))["ListenOverflows"])
    return 0


def load(port, worker=client_worker):
    with multiprocessing.Pool(PROCESSES) as pool:
        results = pool.map(worker, [(port, CLIENTS // PROCESSES, SECONDS, s) for s in range(PROCESSES)])
    lat = sorted(x for r in results for x in r[0])
    errors = sum(r[1] for r in results)
    return len(lat) / SECONDS, lat[len(lat) // 2], lat[int(len(lat) * 0.99)], errors


def wait_with_idle_connections(port, idle=16):
    """Seconds until a fresh request is answered while idle connections
    (half of them with an unfinished request line) are held open."""
    held = []
    for i in range(idle):
        s = socket.create_connection(("127.0.0.1", port))
        if i % 2:
            s.sendall(b"GET " + MANIFEST.encode() + b" HTTP/1.1\r\nHost: x\r\n")
        held.append(s)
    try:
        t0 = time.perf_counter()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        conn.request("GET", MANIFEST)
        conn.getresponse().read()
        return time.perf_counter() - t0
    finally:
        for s in held:
            s.close()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        root = tmp / "root"
        make_root(root)
        serve = UpdateServerProcess(root, drain_output=True).start()
        serve5 = UpdateServerProcess(root, args=["--backlog", "5"], drain_output=True).start()
        nginx = Nginx(root, tmp / "nginx").start()
        try:
            rows = []
            for name, p in (("tesmor-cmd serve", serve.port), ("nginx", nginx.port)):
                rps, p50, p99, errors = load(p)
                idle_wait = wait_with_idle_connections(p)
                rows.append((name, rps, p50, p99, errors, idle_wait))
            fresh = []
            for name, p in (("tesmor-cmd serve", serve.port), ("serve --backlog 5", serve5.port),
                            ("nginx", nginx.port)):
                before = listen_overflows()
                rps, p50, p99, errors = load(p, new_connection_worker)
                fresh.append((name, rps, p50, p99, errors, listen_overflows() - before))
        finally:
            serve.stop()
            serve5.stop()
            nginx.stop()
    print(f"{CLIENTS} clients, {SECONDS:.0f} s each, manifest GETs and {RANGE >> 10} KiB Range GETs")
    for name, rps, p50, p99, errors, idle_wait in rows:
        print(f"  {name:17} {rps:8.0f} req/s   p50 {p50 * 1000:6.1f} ms   p99 {p99 * 1000:6.1f} ms   "
              f"errors {errors}   first answer with 16 idle connections open: {idle_wait * 1000:.0f} ms")
    print(f"  throughput ratio serve/nginx: {rows[0][1] / rows[1][1]:.2f}")
    somaxconn = Path("/proc/sys/net/core/somaxconn").read_text().strip()
    print(f"{CLIENTS} clients, {SECONDS:.0f} s each, a new connection for every manifest GET "
          f"(somaxconn {somaxconn})")
    for name, rps, p50, p99, errors, overflows in fresh:
        print(f"  {name:17} {rps:8.0f} req/s   p50 {p50 * 1000:6.1f} ms   p99 {p99 * 1000:6.1f} ms   "
              f"errors {errors}   accept queue overflows {overflows}")
    print(f"  p99 ratio serve/nginx: {fresh[0][3] / fresh[2][3]:.2f} (target: at most 2)")


if __name__ == "__main__":
    # A namespace of its own: its loopback and its counters are this run's.
    if os.environ.get("BENCH_SERVE_NETNS") is None and os.geteuid() == 0 and \
            subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0:
        env = dict(os.environ, BENCH_SERVE_NETNS="1")
        sys.exit(subprocess.call(["unshare", "-n", sys.executable, "-m", "tesmor_testing.netns",
                                  os.path.abspath(__file__)], env=env))
    main()

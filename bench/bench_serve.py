"""The reference update server under load: 50 concurrent clients, each on a
keep-alive connection, alternately fetching a release manifest and a 256 KiB
Range of a large file (what update clients do), against `tesmor-cmd serve`
and nginx serving the same root, in the same run. Prints requests per
second, p50 and p99 latency for each, the throughput ratio, and how long a
request waits while 16 idle connections are held open.

BENCH_SERVE_SECONDS (default 5) sets each server's measuring time.
"""
import http.client
import json
import multiprocessing
import os
import random
import socket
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

    ts = [threading.Thread(target=run, args=(n,)) for n in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return lat, errors[0]


def load(port):
    with multiprocessing.Pool(PROCESSES) as pool:
        results = pool.map(client_worker, [(port, CLIENTS // PROCESSES, SECONDS, s) for s in range(PROCESSES)])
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
        nginx = Nginx(root, tmp / "nginx").start()
        try:
            rows = []
            for name, p in (("tesmor-cmd serve", serve.port), ("nginx", nginx.port)):
                rps, p50, p99, errors = load(p)
                idle_wait = wait_with_idle_connections(p)
                rows.append((name, rps, p50, p99, errors, idle_wait))
        finally:
            serve.stop()
            nginx.stop()
    print(f"{CLIENTS} clients, {SECONDS:.0f} s each, manifest GETs and {RANGE >> 10} KiB Range GETs")
    for name, rps, p50, p99, errors, idle_wait in rows:
        print(f"  {name:17} {rps:8.0f} req/s   p50 {p50 * 1000:6.1f} ms   p99 {p99 * 1000:6.1f} ms   "
              f"errors {errors}   first answer with 16 idle connections open: {idle_wait * 1000:.0f} ms")
    print(f"  throughput ratio serve/nginx: {rows[0][1] / rows[1][1]:.2f}")


if __name__ == "__main__":
    main()

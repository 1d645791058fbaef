"""A single-node Ceph RADOS Gateway for the object-store tests: one monitor,
one in-memory OSD and radosgw (beast) on a free 127.0.0.1 port, cephx with
keys generated for this run, every path under the run's own folder.

    gw = RadosGateway(tmp_dir).start()   # raises GatewayUnavailable if it can't
    gw.endpoint, gw.access_key, gw.secret_key, gw.bucket
    gw.request("GET", "/bucket/key")      # signed S3 request
    gw.anonymous("GET", "/bucket/key")    # unsigned
    gw.stop()

Data lives in RAM and is gone at stop. Requests are signed with a small
Signature V4 implementation of its own (kept apart from the library's so the
two check each other).
"""
import contextlib
import datetime
import hashlib
import hmac
import http.client
import json
import os
import shutil
import subprocess
import time
import urllib.parse
import uuid
from pathlib import Path

from tesmor_testing.servers import free_port, stop_process

PACKAGES = ("ceph-mon", "ceph-osd", "radosgw", "ceph-authtool", "monmaptool", "radosgw-admin", "ceph")


class GatewayUnavailable(RuntimeError):
    pass


def missing_tools():
    return [t for t in PACKAGES if not shutil.which(t)]


def sigv4_headers(method, host, path, query, headers, body, access_key, secret_key, region="us-east-1",
                  now=None):
    """The headers of a Signature V4 request (path already URI-encoded)."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    amz_date, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
    payload = hashlib.sha256(body).hexdigest()
    h = {k.lower(): str(v).strip() for k, v in headers.items()}
    h.update({"host": host, "x-amz-date": amz_date, "x-amz-content-sha256": payload})
    names = sorted(h)
    q = "&".join(f"{urllib.parse.quote(k, safe='-_.~')}={urllib.parse.quote(v, safe='-_.~')}"
                 for k, v in sorted(query.items()))
    canonical = "\n".join([method, path, q, "".join(f"{n}:{h[n]}\n" for n in names), ";".join(names),
                           payload])
    scope = f"{day}/{region}/s3/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + secret_key).encode()
    for part in (day, region, "s3", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    sig = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    h["authorization"] = (f"AWS4-HMAC-SHA256 Credential={access_key}/{scope}, "
                          f"SignedHeaders={';'.join(names)}, Signature={sig}")
    return h


class RadosGateway:
    def __init__(self, root, bucket="releases"):
        self.root = Path(root)
        self.bucket = bucket
        self.access_key = "TESMORTESTACCESSKEY0"
        self.secret_key = uuid.uuid4().hex + uuid.uuid4().hex[:8]
        self.port = None
        self.procs = []

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.port}"

    def env(self):
        """What the publisher needs in its environment to reach the gateway."""
        return {"AWS_ACCESS_KEY_ID": self.access_key, "AWS_SECRET_ACCESS_KEY": self.secret_key,
                "AWS_ENDPOINT_URL": self.endpoint, "AWS_REGION": "us-east-1"}

    # -- starting and stopping --------------------------------------------------------

    def _run(self, *args, timeout=60):
        r = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)
        if r.returncode != 0:
            raise GatewayUnavailable(f"{' '.join(args[:3])} failed: {(r.stderr or r.stdout)[-800:]}")
        return r.stdout

    def _ceph(self, *args):
        return self._run("ceph", "-c", str(self.conf), "--connect-timeout", "20", *args)

    def _start(self, *args):
        log = open(self.root / "log" / f"{Path(args[0]).name}.out", "wb")
        self.procs.append(subprocess.Popen(list(args), stdout=log, stderr=subprocess.STDOUT,
                                           stdin=subprocess.DEVNULL))
        log.close()

    def start(self, timeout=60):
        missing = missing_tools()
        if missing:
            raise GatewayUnavailable("Ceph is not installed (bash scripts/setup.sh --s3): missing "
                                     + ", ".join(missing))
        d = self.root
        for sub in ("run", "log", "mon", "osd", "rgw"):
            (d / sub).mkdir(parents=True, exist_ok=True)
        mon_port, self.port = free_port(), free_port()
        fsid = str(uuid.uuid4())
        self.conf = d / "ceph.conf"
        self.conf.write_text(f"""[global]
fsid = {fsid}
mon host = v2:127.0.0.1:{mon_port}
mon initial members = a
public network = 127.0.0.0/8
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = {d}/keyring
run dir = {d}/run
admin socket = {d}/run/$name.asok
pid file = {d}/run/$name.pid
log file = {d}/log/$name.log
mon data = {d}/mon/$name
osd data = {d}/osd/$name
osd objectstore = memstore
memstore device bytes = 4294967296
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
paxos propose interval = 0.05
paxos min wait = 0.01
ms bind ipv6 = false
osd max object name len = 256
osd max object namespace len = 64

[client.rgw.gw]
rgw frontends = beast endpoint=127.0.0.1:{self.port}
rgw data = {d}/rgw
rgw enable usage log = false
""")
        keyring = str(d / "keyring")
        for name, caps in (("mon.", ["mon", "allow *"]),
                           ("client.admin", ["mon", "allow *", "osd", "allow *", "mgr", "allow *"]),
                           ("osd.0", ["mon", "allow profile osd", "osd", "allow *"]),
                           ("client.rgw.gw", ["mon", "allow rw", "osd", "allow rwx"])):
            args = ["ceph-authtool", keyring, "--gen-key", "-n", name]
            if not Path(keyring).exists():
                args.insert(2, "--create-keyring")
            for i in range(0, len(caps), 2):
                args += ["--cap", caps[i], caps[i + 1]]
            self._run(*args)
        os.chmod(keyring, 0o600)
        self._run("monmaptool", "--create", "--addv", "a", f"[v2:127.0.0.1:{mon_port}]", "--fsid", fsid,
                  str(d / "monmap"))
        self._run("ceph-mon", "-c", str(self.conf), "--mkfs", "-i", "a", "--monmap", str(d / "monmap"),
                  "--keyring", keyring)
        started = time.monotonic()
        try:
            self._start("ceph-mon", "-f", "-c", str(self.conf), "-i", "a")
            osd_uuid = str(uuid.uuid4())
            self._ceph("osd", "new", osd_uuid, "0")
            (d / "osd" / "osd.0").mkdir(exist_ok=True)
            self._run("ceph-osd", "-c", str(self.conf), "-i", "0", "--mkfs", "--osd-uuid", osd_uuid)
            self._start("ceph-osd", "-f", "-c", str(self.conf), "-i", "0")
            self._wait(lambda: json.loads(self._ceph("osd", "stat", "-f", "json")).get("num_up_osds") == 1,
                       started + timeout, "the OSD to come up")
            self._start("radosgw", "-f", "-c", str(self.conf), "-n", "client.rgw.gw")
            self._wait(self._admin_ready, started + timeout, "radosgw's admin")
            self._run("radosgw-admin", "-c", str(self.conf), "user", "create", "--uid", "publisher",
                      "--display-name", "Publisher", "--access-key", self.access_key,
                      "--secret-key", self.secret_key)
            self._wait(self._answers_signed, started + timeout, "a signed S3 answer")
            self._check(self.request("PUT", f"/{self.bucket}"), 200)
        except BaseException:
            self.stop()
            raise
        return self

    def _admin_ready(self):
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=1)
            with contextlib.closing(c):
                c.request("GET", "/")
                c.getresponse().read()
                return True
        except OSError:
            return False

    def _answers_signed(self):
        try:
            status, _, body = self.request("GET", "/")
        except OSError:
            return False
        return status == 200 and b"<ID>publisher</ID>" in body

    def _wait(self, ready, deadline, what):
        while time.monotonic() < deadline:
            for p in self.procs:
                if p.poll() is not None:
                    raise GatewayUnavailable(f"{p.args[0]} exited while waiting for {what}: "
                                             + self._log_tail())
            if ready():
                return
            time.sleep(0.05)
        raise GatewayUnavailable(f"timed out waiting for {what}: " + self._log_tail())

    def _log_tail(self):
        out = []
        for f in sorted((self.root / "log").glob("*")):
            out.append(f"--- {f.name}\n" + f.read_text(errors="replace")[-600:])
        return "\n".join(out)

    def stop(self):
        for p in reversed(self.procs):
            stop_process(p, timeout=5)
        self.procs = []

    # -- requests ---------------------------------------------------------------------

    def request(self, method, path, body=b"", headers=None, query=None, signed=True):
        """(status, headers dict with lower-case names, body) of one request;
        path is the URI-encoded path ("/bucket/key")."""
        query = query or {}
        headers = dict(headers or {})
        if signed:
            headers = sigv4_headers(method, f"127.0.0.1:{self.port}", path, query, headers, body,
                                    self.access_key, self.secret_key)
        url = path + ("?" + urllib.parse.urlencode(query, quote_via=urllib.parse.quote) if query else "")
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        with contextlib.closing(c):
            c.request(method, url, body=body, headers=headers)
            r = c.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()

    def anonymous(self, method, path, headers=None):
        return self.request(method, path, headers=headers, signed=False)

    @staticmethod
    def _check(answer, status):
        if answer[0] != status:
            raise GatewayUnavailable(f"HTTP {answer[0]}: {answer[2][:300]!r}")
        return answer

    def keys(self, prefix=""):
        """Every object key under prefix with its size."""
        out, token = {}, None
        while True:
            q = {"list-type": "2", "prefix": prefix}
            if token:
                q["continuation-token"] = token
            _, _, body = self._check(self.request("GET", f"/{self.bucket}", query=q), 200)
            import xml.etree.ElementTree as ET
            ns = "{http://s3.amazonaws.com/doc/2006-03-01/}"
            root = ET.fromstring(body)
            for c in root.iter(ns + "Contents"):
                out[c.find(ns + "Key").text] = int(c.find(ns + "Size").text)
            if root.findtext(ns + "IsTruncated") != "true":
                return out
            token = root.findtext(ns + "NextContinuationToken")

    def public_read(self, prefix):
        """A bucket policy granting everyone s3:GetObject under prefix."""
        policy = {"Version": "2012-10-17", "Statement": [{
            "Effect": "Allow", "Principal": {"AWS": ["*"]}, "Action": ["s3:GetObject"],
            "Resource": [f"arn:aws:s3:::{self.bucket}/{prefix}*"]}]}
        self._check(self.request("PUT", f"/{self.bucket}", body=json.dumps(policy).encode(),
                                 query={"policy": ""}), 204)

    def empty_bucket(self):
        for key in self.keys():
            self.request("DELETE", f"/{self.bucket}/" + urllib.parse.quote(key, safe="/-_.~"))

"""Redirects as a CDN in front of the bucket may send them: the update client
follows one from https to https, and never one from https down to http (an
attacker on the path could then serve the release). The https side needs a
certificate the client trusts: the test runs in private mount and network
namespaces where its own CA stands in for the system's bundle."""
import json
import shutil
import subprocess
import sys

import pytest

from tesmor_testing.netns import helpers_env, netns_available

CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

CHILD = r'''
import http.server, json, ssl, subprocess, sys, threading
from tesmor_testing.netns import loopback_up
loopback_up()
subprocess.run(["mount", "--bind", sys.argv[1], sys.argv[3]], check=True)
from tesmor_cmd import auto_update as au

plain_hits = []

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.server.server_port == 8080:
            plain_hits.append(self.path)
        if self.path.startswith("/to/"):
            self.send_response(302)
            self.send_header("Location", self.path[len("/to/"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = json.dumps({"version": "1.1", "served": self.server.server_port}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

servers = []
for port, tls in ((8443, True), (8080, False)):
    s = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
        s.socket = ctx.wrap_socket(s.socket, server_side=True)
    threading.Thread(target=s.serve_forever, daemon=True).start()
    servers.append(s)

out = {}
for name, url in [("https", "https://127.0.0.1:8443/m.json"),
                  ("https to https", "https://127.0.0.1:8443/to/https://127.0.0.1:8443/m.json"),
                  ("http to https", "http://127.0.0.1:8080/to/https://127.0.0.1:8443/m.json"),
                  ("https to http", "https://127.0.0.1:8443/to/http://127.0.0.1:8080/m.json")]:
    try:
        au._download(url, sys.argv[4], 1)
        out[name] = json.load(open(sys.argv[4]))
    except Exception as e:
        out[name] = "error: " + str(e)
out["plain hits"] = plain_hits
print(json.dumps(out))
'''


@pytest.mark.skipif(not netns_available() or not shutil.which("openssl"),
                    reason="needs unshare (root) and openssl")
def test_redirects_never_go_from_https_to_http(tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    (tmp_path / "child.py").write_text(CHILD)
    r = subprocess.run(["unshare", "-m", "-n", sys.executable, str(tmp_path / "child.py"), str(cert), str(key),
                        CA_BUNDLE, str(tmp_path / "got.json")], capture_output=True, text=True, env=helpers_env(), timeout=120)
    if r.returncode != 0 and "mount" in r.stderr:
        pytest.skip(f"no private mount namespace: {r.stderr.strip()[-200:]}")
    assert r.returncode == 0, r.stdout + r.stderr
    out = json.loads(r.stdout.splitlines()[-1])
    assert out["https"] == {"version": "1.1", "served": 8443}
    assert out["https to https"] == {"version": "1.1", "served": 8443}
    assert out["http to https"] == {"version": "1.1", "served": 8443}
    assert "not supported or disabled" in out["https to http"], out
    assert out["plain hits"] == ["/to/https://127.0.0.1:8443/m.json"]

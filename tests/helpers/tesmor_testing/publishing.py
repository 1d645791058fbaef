"""The build output a finished build leaves in a workspace, and reading back
the multipart body of an upload."""
import email.parser
import email.policy
import json
import os


def multipart_parts(headers, body):
    """[(name, filename, content type, payload bytes)] of a multipart body."""
    head = f"Content-Type: {headers['Content-Type']}\r\n\r\n".encode()
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
    parts = []
    for part in msg.iter_parts():
        parts.append((part.get_param("name", header="content-disposition"), part.get_filename(),
                      part.get_content_type(), part.get_payload(decode=True)))
    return parts


def manifest_text(app, version, os_label, arch, files):
    return json.dumps({"app_name": app, "version": version, "os": os_label, "arch": arch,
                       "files": files}, indent=2, ensure_ascii=False)


def make_build(ws, app="Shop", version="1.2.0", os_label="linux", arch="x64", display="Linux",
               key="key-123", launcher_name=None, files=None):
    """Lays out a workspace after a build: launcher.py, build/<folder> with
    build.json and files, and the manifest in the folder and in build/."""
    import hashlib
    (ws / "launcher.py").write_text(
        f'app_name = "{launcher_name or app}"\nversion = "{version}"\n', encoding="utf-8")
    folder = ws / "build" / f"{app}-{version}-{display}"
    folder.mkdir(parents=True)
    files = files if files is not None else {
        "app.bin": os.urandom(300_000),
        "lib/libx.so": b"\x7fELF" + b"\0" * 100_000,
        "lib/deep/data.txt": "line of text\n".encode() * 5000,
        "résumé.txt": "non-ASCII name\n".encode(),
        "empty.dat": b"",
    }
    for rel, data in files.items():
        p = folder / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    (folder / "emptydir").mkdir()
    (folder / "build.json").write_text(json.dumps({"COMMUNITY_KEY": key}, indent=2), encoding="utf-8")
    entries = {}
    for dirpath, _dirs, names in os.walk(folder):
        for n in names:
            full = os.path.join(dirpath, n)
            entries[os.path.relpath(full, folder).replace(os.sep, "/")] = \
                hashlib.sha256(open(full, "rb").read()).hexdigest()
    name = f"manifest--{app}-{os_label}-{arch}.json"
    text = manifest_text(app, version, os_label, arch, entries)
    (folder / name).write_text(text, encoding="utf-8")
    (ws / "build" / name).write_text(text, encoding="utf-8")
    return folder, name

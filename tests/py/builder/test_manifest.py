"""The release manifest: entries, ignore rules, walk order and text form."""
import hashlib
import json
import os

import pytest

from tesmor_cmd import build as b

MIB = 1024 * 1024


def reference_manifest(app, version, os_label, arch, folder):
    """A plain single-threaded rendition of the manifest, to compare bytes."""
    dist = os.path.join("build", folder)
    name = f"manifest--{app}-{os_label}-{arch}.json"
    patterns = b.load_gitignore(dist)
    files = {}
    for dirpath, _dirs, names in os.walk(dist):
        for n in names:
            if n == name:
                continue
            rel = os.path.relpath(os.path.join(dirpath, n), dist).replace(os.sep, "/")
            if b.is_ignored(rel, patterns):
                continue
            path = os.path.join(dirpath, n)
            size = os.path.getsize(path)
            if size >= b.BLOCK_THRESHOLD:
                whole, blocks = hashlib.sha256(), []
                with open(path, "rb") as f:
                    while piece := f.read(b.BLOCK_SIZE):
                        whole.update(piece)
                        blocks.append(hashlib.sha256(piece).hexdigest())
                files[rel] = {"size": size, "sha256": whole.hexdigest(), "block_size": b.BLOCK_SIZE,
                              "blocks": blocks}
            else:
                with open(path, "rb") as f:
                    files[rel] = hashlib.sha256(f.read()).hexdigest()
    doc = {"app_name": app, "version": version, "os": os_label, "arch": arch, "files": files}
    return json.dumps(doc, indent=2, ensure_ascii=False)


def make_tree(root, spec):
    for rel, content in spec.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(content)


@pytest.fixture
def dist(workspace):
    d = workspace / "build" / "App-1.0-Linux"
    d.mkdir(parents=True)
    return d


def generate(capsys=None):
    b.generate_manifest("App", "1.0", "linux", "x64", "App-1.0-Linux")


def test_same_bytes_as_a_plain_walk(dist, workspace):
    make_tree(dist, {
        "b.txt": b"b", "a.txt": b"a", "z/deep/er/x.bin": os.urandom(3000),
        "é/ünïcode name.txt": "héllo".encode(), "lib/big.so": os.urandom(9 * MIB + 5),
        "lib/exact.so": b"\x01" * (8 * MIB), "lib/under.so": b"\x02" * (8 * MIB - 1),
        "empty": b"", "m/manifest--App-linux-x64.json": b"old", "manifest--App-linux-arm64.json": b"{}",
    })
    for i in range(60):
        make_tree(dist, {f"many/f{i:03}.py": f"print({i})".encode()})
    generate()
    text = (dist / "manifest--App-linux-x64.json").read_text(encoding="utf-8")
    assert text == reference_manifest("App", "1.0", "linux", "x64", "App-1.0-Linux")
    files = json.loads(text)["files"]
    assert "m/manifest--App-linux-x64.json" not in files
    assert "manifest--App-linux-arm64.json" in files
    assert len(files["lib/exact.so"]["blocks"]) == 8 and isinstance(files["lib/under.so"], str)
    big = files["lib/big.so"]
    assert len(big["blocks"]) == 10
    last = (dist / "lib/big.so").read_bytes()[9 * MIB:]
    assert len(last) == 5 and big["blocks"][-1] == hashlib.sha256(last).hexdigest()


def test_empty_folder_and_messages(dist, workspace, capsys):
    make_tree(dist, {"node_modules/a.js": b"x", "templates/src/app.vue": b"v"})
    generate()
    out = capsys.readouterr().out
    assert out == ("[builder] generated build/App-1.0-Linux/manifest--App-linux-x64.json: 0 files\n"
                   "[builder] copied to build/manifest--App-linux-x64.json\n")
    text = (workspace / "build" / "manifest--App-linux-x64.json").read_text()
    assert text == '{\n  "app_name": "App",\n  "version": "1.0",\n  "os": "linux",\n  "arch": "x64",\n  "files": {}\n}'


def test_ignore_rules_from_both_gitignore_files(dist, workspace):
    (dist / ".gitignore").write_text("# dist rules\n  *.pyc  \n\nlogs/\n")
    (workspace / ".gitignore").write_text("/build\n!keep.txt\nsecret.*\n")
    assert b.load_gitignore(str(dist)) == ["*.pyc", "logs/", "/build", "!keep.txt", "secret.*"]
    make_tree(dist, {
        "pkg/mod.pyc": b"", "logs/a.txt": b"", "x/logs/a.txt": b"", "mylogs/a.txt": b"",
        "keep.txt": b"", "!keep.txt": b"", "conf/secret.key": b"", "templates/dist/index.html": b"",
        "dist/templates/a.txt": b"", "web/node_modules/x/y.js": b"",
    })
    generate()
    files = json.loads((dist / "manifest--App-linux-x64.json").read_text())["files"]
    assert sorted(files) == [".gitignore", "keep.txt", "mylogs/a.txt", "templates/dist/index.html"]


def test_missing_output_folder(workspace):
    with pytest.raises(RuntimeError, match="^Build output directory does not exist: build/App-1.0-Linux$"):
        generate()
    assert not (workspace / "build").exists()


def test_failed_walk_keeps_the_earlier_manifest(dist, workspace):
    make_tree(dist, {"a.txt": b"a"})
    generate()
    before = (dist / "manifest--App-linux-x64.json").read_bytes()
    os.symlink(dist / "missing-target", dist / "dangling")
    with pytest.raises(OSError):
        generate()
    assert (dist / "manifest--App-linux-x64.json").read_bytes() == before
    assert sorted(p.name for p in dist.iterdir()) == ["a.txt", "dangling", "manifest--App-linux-x64.json"]


def test_invalid_utf8_gitignore_is_an_error(dist):
    (dist / ".gitignore").write_bytes(b"\xff\xfe*.log\n")
    with pytest.raises(RuntimeError, match="codec can't decode"):
        b.load_gitignore(str(dist))

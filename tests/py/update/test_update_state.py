"""Installed-application state: access key, ignore rule, hashing, entries."""
import hashlib
import os

import pytest

from tesmor_cmd import auto_update as au
from tesmor_cmd import build


@pytest.mark.parametrize("content, key", [
    (None, None),
    ('{"COMMUNITY_KEY": "k-1"}', "k-1"),
    ("not json", None),
    ('["COMMUNITY_KEY"]', None),
    ('{"other": 1}', None),
    (b'{"COMMUNITY_KEY": "\xff"}', None),
])
def test_load_community_key(tmp_path, content, key):
    if content is not None:
        data = content if isinstance(content, bytes) else content.encode()
        (tmp_path / "build.json").write_bytes(data)
    assert au._load_community_key(str(tmp_path)) == key


def test_entries():
    block = {"size": 3, "sha256": "h", "block_size": 1, "blocks": ["a"]}
    assert au._entry_sha256("abc") == "abc" and not au._is_block_entry("abc")
    assert au._is_block_entry(block) and au._entry_sha256(block) == "h"
    assert not au._is_block_entry({"sha256": "h", "blocks": "x"})
    assert au._entry_sha256({"sha256": "h", "blocks": "x"}) == "h"
    assert not au._is_block_entry({"blocks": []}) and au._entry_sha256({"blocks": []}) is None
    assert au._entry_sha256(5) is None and au._entry_sha256(None) is None


def test_hashing(tmp_path):
    f = tmp_path / "f.bin"
    f.write_bytes(os.urandom(262144))
    assert au._hash_blocks(str(f)) == [hashlib.sha256(f.read_bytes()).hexdigest()]
    f.write_bytes(f.read_bytes() + b"x")
    assert len(au._hash_blocks(str(f))) == 2 and au._hash_blocks(str(f))[1] == hashlib.sha256(b"x").hexdigest()
    assert au._sha256_file(str(f)) == hashlib.sha256(f.read_bytes()).hexdigest()
    (tmp_path / "e").write_bytes(b"")
    assert au._hash_blocks(str(tmp_path / "e")) == []
    assert au._sha256_file(str(tmp_path / "e")) == hashlib.sha256(b"").hexdigest()
    with pytest.raises(FileNotFoundError):
        au._sha256_file(str(tmp_path / "missing"))


def test_ignore_rule_and_scan(tmp_path):
    assert not au._is_ignored("templates/src/app.vue", [])
    assert build.is_ignored("templates/src/app.vue", [])
    assert au._is_ignored("web/node_modules/x.js", [])
    assert au._is_ignored("x/logs/a.txt", ["logs/"]) and not au._is_ignored("mylogs/a.txt", ["logs/"])
    (tmp_path / ".gitignore").write_text("# c\n\n  *.pyc \nlogs/\n")
    assert au._read_gitignore(str(tmp_path)) == ["*.pyc", "logs/"]
    assert au._read_gitignore(str(tmp_path / "nowhere")) == []
    for name in ["manifest.json", "update.sh", "manifest--Shop-macos-arm64.json", "manifest.txt",
                 "a.pyc", "logs/x.txt", "sub/b.txt"]:
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text(name)
    scan = au._scan_local_files(str(tmp_path), au._read_gitignore(str(tmp_path)))
    assert set(scan) == {".gitignore", "manifest.txt", "sub/b.txt"}
    assert scan["sub/b.txt"] == hashlib.sha256(b"sub/b.txt").hexdigest()

"""The publisher's ZIP writer as other readers see it: Python's zipfile and
7-Zip, with and without ZIP64 records."""
import os
import shutil
import subprocess
import zipfile

import pytest

from tesmor_cmd.publish import _write_zip


@pytest.mark.parametrize("force_zip64", [False, True])
def test_archive_opens_in_zipfile_and_7zip(tmp_path, force_zip64):
    src = tmp_path / "src"
    contents = {
        "manifest--App-linux-x64.json": b'{"app_name": "App"}',
        "App-1.0-Linux/bin/app": os.urandom(70_000),
        "App-1.0-Linux/日本語/readme.txt": "texte répété\n".encode() * 3000,
        "App-1.0-Linux/empty": b"",
    }
    members = []
    for name, data in contents.items():
        p = src / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        members.append((name, str(p)))
    os.chmod(src / "App-1.0-Linux/bin/app", 0o755)
    archive = tmp_path / "out.zip"
    _write_zip(str(archive), members, threads=2, force_zip64=force_zip64)

    with zipfile.ZipFile(archive) as zf:
        assert zf.testzip() is None
        assert zf.namelist() == list(contents)
        for info in zf.infolist():
            assert info.compress_type == zipfile.ZIP_LZMA and info.flag_bits & 0x2
            assert zf.read(info) == contents[info.filename]
        assert (zf.getinfo("App-1.0-Linux/bin/app").external_attr >> 16) & 0o777 == 0o755
    if not shutil.which("7zz"):
        pytest.skip("7zz is not installed")
    r = subprocess.run(["7zz", "t", str(archive)], capture_output=True, text=True)
    assert r.returncode == 0 and "Everything is Ok" in r.stdout, r.stdout + r.stderr
    out = tmp_path / "x"
    subprocess.run(["7zz", "x", f"-o{out}", str(archive)], check=True, capture_output=True)
    for name, data in contents.items():
        assert (out / name).read_bytes() == data

"""The publisher end to end: lookups, the upload token, the round trip through
the reference update server, and what a scripted server sees from the
command line. Its answers to each kind of server reply and the contents of
its requests are tested in C++ (src/publish/publisher_test.cc)."""
import filecmp
import json
import os
import shutil
import subprocess
import sys
import zipfile

import pytest

from tesmor_testing.publishing import make_build, multipart_parts
from tesmor_cmd.publish import _read_launcher_app_name, publish

P = "[publisher] "


def lines(capfd):
    return capfd.readouterr().out.splitlines()


def tree_files(root):
    out = {}
    for dirpath, _dirs, names in os.walk(root):
        for n in names:
            full = os.path.join(dirpath, n)
            out[os.path.relpath(full, root)] = full
    return out


def test_round_trip_through_the_update_server(workspace, update_server, base_url, capfd, monkeypatch):
    folder, manifest = make_build(workspace)
    base_url(update_server.url)
    monkeypatch.setenv("TESMOR_UPLOAD_TOKEN", update_server.token)
    assert publish("linux", "c0de") is True
    out = lines(capfd)
    assert out[:3] == [P + "manifest: " + manifest,
                       P + "manifest info: app_name=Shop, version=1.2.0, os=linux, arch=x64",
                       P + "output folder: " + str(folder)]
    assert P + "server msg=True" in out
    assert out[-1] == P + "upload success"
    # Piped progress: the final packing and upload lines at least. The
    # archive also carries a compressed copy of each file that shrinks.
    archive = workspace / "publish" / "Shop-1.2.0-Linux.zip"
    with zipfile.ZipFile(archive) as zf:
        objects = [n for n in zf.namelist() if n.startswith("delta/")]
        size = sum(i.file_size for i in zf.infolist())
    assert 0 < len(objects) < len(tree_files(folder))
    members = len(tree_files(folder)) + 1 + len(objects)
    # A build below 1 MiB counts in KB (not "0.0 / 0.0 MB").
    assert size < 1048576
    assert P + f"packing: {size / 1024:.1f} / {size / 1024:.1f} KB (100%), {members}/{members} files, " in \
        "\n".join(out)
    assert out[-2].startswith(P + "uploading: ") and out[-2].endswith(" KB (100%)")

    # The archive: manifest first, then the staged folder in walk order and
    # the compressed copies, all LZMA.
    assert os.listdir(workspace / "publish") == [archive.name]
    with zipfile.ZipFile(archive) as zf:
        assert zf.testzip() is None
        names = zf.namelist()
        assert names[0] == manifest
        assert {i.compress_type for i in zf.infolist()} == {zipfile.ZIP_LZMA}
        assert all(i.flag_bits & 0x2 for i in zf.infolist())
        assert sorted(names[1:]) == sorted(["Shop-1.2.0-Linux/" + r for r in tree_files(folder)] + objects)
        assert zf.read("Shop-1.2.0-Linux/résumé.txt") == "non-ASCII name\n".encode()
    if shutil.which("7zz"):
        r = subprocess.run(["7zz", "t", str(archive)], capture_output=True, text=True)
        assert r.returncode == 0 and "Everything is Ok" in r.stdout, r.stdout + r.stderr

    # The server's area holds the manifest and the version folder as built.
    area = update_server.root / "key-123" / "media" / "update"
    # The served manifest is the built one with the delta member added last.
    served_manifest = json.loads((area / manifest).read_text(encoding="utf-8"))
    delta = served_manifest.pop("delta")
    assert served_manifest == json.loads((workspace / "build" / manifest).read_text(encoding="utf-8"))
    assert sorted(f["compressed"]["path"] for f in delta["files"].values()) == sorted(objects)
    assert all((area / o).is_file() for o in objects)
    built, served = tree_files(folder), tree_files(area / folder.name)
    assert built.keys() == served.keys()
    # The folder's copy of the manifest is the served one, which is signed.
    assert (area / folder.name / manifest).read_bytes() == (area / manifest).read_bytes()
    assert all(filecmp.cmp(built[k], served[k], shallow=False) for k in built if k != manifest)

    # A second run is told the release is there: nothing is staged again.
    stamp = archive.stat().st_mtime_ns
    assert publish("linux", "c0de") is True
    out = lines(capfd)
    assert out[-2:] == [P + "server msg=False",
                        P + "already published: Shop 1.2.0 for linux/x64 is on the server; nothing uploaded"]
    assert archive.stat().st_mtime_ns == stamp


def test_lookup_failures(workspace, capfd):
    assert publish("linux", "c") is False
    assert lines(capfd) == [P + "build/ directory not found, nothing to publish (run 'tesmor-cmd build' first)"]

    (workspace / "build").mkdir()
    launcher = workspace / "launcher.py"
    assert publish("linux", "c") is False
    assert lines(capfd) == [P + "launcher.py not found: " + str(launcher)]

    for text, message in [
        ("raise ValueError('boom')\n", "failed to load launcher.py: boom"),
        ("version = '1'\n", "app_name not found in launcher.py"),
        ("app_name = ''\n", "app_name not found in launcher.py"),
    ]:
        launcher.write_text(text)
        assert _read_launcher_app_name() is None
        assert lines(capfd) == [P + message]
    launcher.write_text("import os\napp_name = 'Sh' + 'op'\n")
    assert _read_launcher_app_name() == "Shop"

    assert publish("linux", "c") is False
    assert lines(capfd)[-1] == P + "manifest not found in build/ for app_name=Shop, os=linux"


@pytest.mark.parametrize("change, message", [
    (lambda ws, f, m: (ws / "build" / m).write_text("{not json"), "failed to parse manifest: "),
    (lambda ws, f, m: (ws / "build" / m).write_text(json.dumps({"app_name": "Shop", "version": "",
                                                                "os": "linux", "arch": "x64"})),
     "manifest missing required fields (app_name/version/os/arch)"),
    (lambda ws, f, m: f.rename(ws / "build" / "Other-1.2.0-Linux"),
     "output folder not found for Shop-1.2.0-linux"),
    (lambda ws, f, m: (f / "build.json").unlink(), "build.json not found in output folder"),
    (lambda ws, f, m: (f / "build.json").write_text("[1,"), "failed to parse build.json: "),
    (lambda ws, f, m: (f / "build.json").write_text('{"COMMUNITY_KEY": ""}'),
     "COMMUNITY_KEY not found in build.json"),
])
def test_build_output_failures(workspace, capfd, change, message):
    folder, manifest = make_build(workspace)
    change(workspace, folder, manifest)
    assert publish("linux", "c") is False
    assert lines(capfd)[-1].startswith(P + message)
    assert not (workspace / "publish").exists()


def test_folder_and_manifest_matching(workspace, scripted_server, base_url, capfd):
    """The launcher names the manifest; the manifest names the folder; the OS
    argument matches the display label in any case, else any OS's folder."""
    make_build(workspace, app="Shop2", launcher_name="Shop", os_label="macos", display="Linux")
    # The manifest must be named for the launcher's app name.
    assert publish("macos", "c") is False
    assert lines(capfd)[-1] == P + "manifest not found in build/ for app_name=Shop, os=macos"
    for p in list((workspace / "build").glob("manifest--*")):
        p.rename(p.with_name(p.name.replace("Shop2", "Shop")))
    base_url(scripted_server.url)
    scripted_server.answer("/auth/key-123/", 200, {"msg": False})
    assert publish("macos", "c") is True
    out = lines(capfd)
    assert P + "output folder: " + str(workspace / "build" / "Shop2-1.2.0-Linux") in out  # prefix pass
    assert json.loads(scripted_server.requests[-1][2])["app_name"] == "Shop2"
    (workspace / "build" / "Shop2-1.2.0-macOS").mkdir()  # the exact pass wins
    assert publish("macos", "c") is False
    assert lines(capfd)[-2:] == [P + "output folder: " + str(workspace / "build" / "Shop2-1.2.0-macOS"),
                                 P + "build.json not found in output folder"]


def test_program_form_needs_two_arguments(workspace):
    r = subprocess.run([sys.executable, "-c", "import tesmor_cmd, sys; sys.exit(tesmor_cmd.main())",
                        "publish", "linux"], capture_output=True, text=True)
    assert r.returncode == 2
    assert r.stderr.splitlines()[0] == "tesmor-cmd publish: error: missing argument <code>"
    (workspace / "launcher.py").write_text('app_name = "Shop"\nversion = "1.2.0"\n')
    r = subprocess.run([sys.executable, "-c", "import tesmor_cmd, sys; sys.exit(tesmor_cmd.main())",
                        "publish", "linux", "c"], capture_output=True, text=True)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.strip() == P + "build/ directory not found, nothing to publish (run 'tesmor-cmd build' first)"


def run_cli(*args, env=None):
    return subprocess.run([sys.executable, "-c", "import tesmor_cmd, sys; sys.exit(tesmor_cmd.main())", *args],
                          capture_output=True, text=True, env=env, timeout=60)


@pytest.mark.parametrize("token_source", ["none", "file-too-open"])
def test_without_a_usable_token_nothing_is_sent(workspace, scripted_server, base_url, capfd, monkeypatch,
                                                private_config, token_source):
    make_build(workspace)
    base_url(scripted_server.url)
    monkeypatch.delenv("TESMOR_UPLOAD_TOKEN")
    if token_source == "file-too-open":
        private_config.mkdir(parents=True)
        (private_config / "upload_token").write_text("tsm_x\n")
        (private_config / "upload_token").chmod(0o644)
    assert publish("linux", "c") is False
    last = lines(capfd)[-1]
    assert last.startswith(P + ("no upload token: set TESMOR_UPLOAD_TOKEN" if token_source == "none"
                                else "cannot use the upload token: permissions 0644"))
    assert scripted_server.requests == [] and not (workspace / "publish").exists()


def test_token_file_server_choice_and_downgrade_flag(workspace, scripted_server, capfd, monkeypatch,
                                                     private_config):
    """The token from the config folder; the server from --server, else
    TESMOR_SERVER_URL; --allow-downgrade sent with both requests."""
    make_build(workspace)
    monkeypatch.delenv("TESMOR_UPLOAD_TOKEN")
    private_config.mkdir(parents=True)
    (private_config / "upload_token").write_text("tsm_from-file\n")
    (private_config / "upload_token").chmod(0o600)
    scripted_server.answer("/auth/key-123/", 200, {"msg": True})
    scripted_server.answer("/auth/key-123/upload/", 201, "ok")
    monkeypatch.setenv("TESMOR_SERVER_URL", "http://127.0.0.1:9/")  # nothing listens there
    r = run_cli("publish", "linux", "c", "--server", scripted_server.url, "--allow-downgrade",
                env=dict(os.environ))
    assert r.returncode == 0, r.stdout + r.stderr
    (_, check_headers, check_body), (_, up_headers, up_body) = scripted_server.requests
    assert check_headers["Authorization"] == "Bearer tsm_from-file"
    assert json.loads(check_body)["allow_downgrade"] is True
    assert dict((p[0], p[3]) for p in multipart_parts(up_headers, up_body))["allow_downgrade"] == b"true"
    scripted_server.requests.clear()
    monkeypatch.setenv("TESMOR_SERVER_URL", scripted_server.url)
    assert publish("linux", "c") is True
    assert "allow_downgrade" not in json.loads(scripted_server.requests[0][2])


def test_progress_is_redrawn_on_a_terminal_and_plain_through_a_pipe(workspace, scripted_server):
    from tesmor_testing.terminal import run_on_terminal, run_piped
    make_build(workspace)
    scripted_server.answer("/auth/key-123/", 200, {"msg": True})
    scripted_server.answer("/auth/key-123/upload/", 201, "ok")
    env = dict(os.environ, TESMOR_SERVER_URL=scripted_server.url)
    env.pop("NO_COLOR", None)
    shown = run_on_terminal(["publish", "linux", "c"], workspace, env)
    assert "\r\x1b[K[publisher] packing: " in shown and "\r\x1b[K[publisher] uploading: " in shown
    assert "(100%)\n" in shown  # the last upload line ends the redrawn line
    piped = run_piped(["publish", "linux", "c"], workspace, env)
    assert "\r" not in piped and "\x1b[" not in piped
    out = piped.splitlines()
    assert any(l.startswith(P + "packing: ") and " files, " in l for l in out)
    assert any(l.startswith(P + "uploading: ") and l.endswith("(100%)") for l in out)


def test_on_the_command_line_failures_go_to_stderr_and_progress_to_stdout(workspace, update_server, monkeypatch):
    """Each way a publish stops says why on stderr (exit 1); what it did and
    its progress stay on stdout. The server comes from builder.toml when
    neither --server nor TESMOR_SERVER_URL names one."""
    monkeypatch.delenv("TESMOR_UPLOAD_TOKEN")
    make_build(workspace)
    (workspace / "builder.toml").write_text(f'[build]\nserver_url = "{update_server.url}"\n')
    env = dict(os.environ, TESMOR_UPLOAD_TOKEN=update_server.token)

    r = run_cli("publish", "linux", "c", env=env)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert P + f"server: {update_server.url} (from builder.toml)" in r.stdout.splitlines()
    assert r.stdout.splitlines()[-1] == P + "upload success"

    r = run_cli("publish", "linux", "c", env=env)  # the same version again
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.splitlines()[-1] == P + "already published: Shop 1.2.0 for linux/x64 is on the server; " \
                                            "nothing uploaded"

    shutil.rmtree(workspace / "build")
    make_build(workspace, version="1.1.0")
    for extra_env, args, message in [
        ({}, [], P + "the server refused the release: version 1.1.0 is older than the published 1.2.0"),
        ({"TESMOR_UPLOAD_TOKEN": "tsm_wrong"}, [], P + "upload token refused by the server (HTTP 403)"),
        ({"TESMOR_UPLOAD_TOKEN": ""}, [], P + "no upload token: set TESMOR_UPLOAD_TOKEN"),
        ({}, ["--server", "http://127.0.0.1:9/"], P + "server check error: "),
    ]:
        r = run_cli("publish", "linux", "c", *args, env=dict(env, **extra_env))
        assert r.returncode == 1, r.stdout + r.stderr
        assert r.stderr.startswith(message), r.stderr
        assert "{" not in r.stderr  # a sentence, not the server's JSON
        assert P + "manifest: manifest--Shop-linux-x64.json" in r.stdout and message not in r.stdout
        if args:  # a refused connection says what to do about it
            assert P + "nothing listens at http://127.0.0.1:9: start the update server there" in r.stderr


def echo(requestline, headers):
    """What a proxy that echoes the request into its error page answers."""
    return ("<pre>" + requestline + "\n" + "\n".join(f"{k}: {v}" for k, v in headers.items()) +
            "\n" + json.dumps({"headers": headers}) + "</pre>").encode()


@pytest.mark.parametrize("answers", [
    {"/auth/key-123/": (502, echo)},
    {"/auth/key-123/": (200, echo)},
    {"/auth/key-123/": (200, {"msg": True}), "/auth/key-123/upload/": (500, echo)},
])
def test_secrets_a_server_echoes_are_not_printed(workspace, scripted_server, base_url, capfd,
                                                 upload_token, answers):
    make_build(workspace)
    base_url(scripted_server.url)
    for path, (status, body) in answers.items():
        if callable(body):
            scripted_server.routes[path] = (status, body, "text/html")
        else:
            scripted_server.answer(path, status, body)
    assert publish("linux", "c") is False
    out = capfd.readouterr().out
    # The echo reached the output, its secrets shown as their first four
    # characters.
    assert "Bearer tsm_***" in out and "/auth/key-***/" in out, out
    assert upload_token not in out and upload_token[4:] not in out and "key-123" not in out


def test_a_published_version_changes_only_when_replaced(workspace, update_server, base_url, capfd, monkeypatch):
    folder, manifest = make_build(workspace)
    base_url(update_server.url)
    monkeypatch.setenv("TESMOR_UPLOAD_TOKEN", update_server.token)
    area = update_server.root / "key-123" / "media" / "update"
    assert publish("linux", "c") is True
    published = {p: p.read_bytes() for p in area.rglob("*") if p.is_file()}
    capfd.readouterr()

    # The same build again: nothing to send, nothing changes.
    assert publish("linux", "c") is True
    assert lines(capfd)[-1] == P + "already published: Shop 1.2.0 for linux/x64 is on the server; nothing uploaded"
    # A rebuild of the same version (other bytes) is refused, with what to do.
    shutil.rmtree(workspace / "build")
    shutil.rmtree(workspace / "publish", ignore_errors=True)
    folder, manifest = make_build(workspace)
    assert publish("linux", "c") is False
    assert lines(capfd)[-1] == (P + "the server refused the release: version 1.2.0 is already "
                                "published with other files; a published version does not change (publish it "
                                "with --replace to replace it)")
    assert {p: p.read_bytes() for p in area.rglob("*") if p.is_file()} == published
    # Asked for, it replaces the published files.
    assert publish("linux", "c", replace=True) is True
    assert lines(capfd)[-1] == P + "upload success"
    assert (area / folder.name / "app.bin").read_bytes() == (folder / "app.bin").read_bytes()

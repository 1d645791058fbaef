"""builder.toml, launcher.py and the compiler's argument list."""
import pytest

from tesmor_cmd import build as b


@pytest.mark.parametrize("text, result", [
    ('app_name = "Shop"\nversion = "1.0"\n', ("Shop", "1.0")),
    ('x = 1\napp_name="Shop"\n\n# c\n\n\n\n\napp_name = "Shop2"  # later wins\nversion\t=\t"2.0"\n', ("Shop2", "2.0")),
    ('app_name_old = "A"\napp_name = "B"\nversion_tag = "9"\nversion = "3"\n', ("B", "3")),
    ('app_name = "Shop"\r\nversion = "1.0"\r\n', ("Shop", "1.0")),
    ('app_name = "Shop"\n  version = "1.0"\n', "Cannot read version from launcher.py"),
    ("app_name = \"Shop\"\nversion = '1.0'\n", "Cannot read version from launcher.py"),
    ('app_name = ""\nversion = "1.0"\n', "Cannot read app_name from launcher.py"),
    ('app_name: str = "Shop"\nversion = "1.0"\n', "Cannot read app_name from launcher.py"),
    ('version = "1.0"\n', "Cannot read app_name from launcher.py"),
])
def test_read_launcher_meta(workspace, text, result):
    (workspace / "launcher.py").write_text(text, encoding="utf-8")
    if isinstance(result, tuple):
        assert b.read_launcher_meta() == result
    else:
        with pytest.raises(RuntimeError, match=f"^{result}$"):
            b.read_launcher_meta()


def test_read_launcher_meta_missing_file(workspace):
    with pytest.raises(RuntimeError) as err:
        b.read_launcher_meta()
    assert str(err.value) == f"launcher.py not found: {workspace}/launcher.py"


@pytest.mark.parametrize("text, config", [
    (None, {}),
    ("[tool]\nx = 1\n", {}),
    ('title = "x"\n[build]\ninclude_modules = ["a.b"]\nother = 3\n[build.sub]\nk = true\n',
     {"include_modules": ["a.b"], "other": 3, "sub": {"k": True}}),
])
def test_load_config(workspace, text, config):
    if text is not None:
        (workspace / "builder.toml").write_text(text)
    assert b.load_config() == config


def test_load_config_syntax_error_reaches_caller(workspace):
    (workspace / "builder.toml").write_text("[build\n")
    with pytest.raises(RuntimeError):
        b.load_config()


BASE = 18


def test_argument_list_defaults_and_platforms():
    lin = b.build_compiler_args("My App", "1.0 beta", "linux", "--linux-icon=logo.png", {})
    win = b.build_compiler_args("My App", "1.0 beta", "windows", "--windows-icon-from-ico=logo.ico", {})
    mac = b.build_compiler_args("My App", "1.0 beta", "macos", "--macos-app-icon=logo.icns", {})
    assert lin[:BASE] == [
        "Tesmor", "My App.py", "--mode=standalone", "--assume-yes-for-downloads", "--show-progress",
        "--lto=yes", lin[6], "--company-name=Tesmor", "--product-name=My App",
        "--file-description=No-environment delivery tool for Python apps Compile to binary · "
        "Cross-platform · Incremental updates · Source code protection",
        "--file-version=1.0 beta", "--product-version=1.0 beta", "--copyright=Copyright (c) Tesmor",
        "--linux-icon=logo.png", "--enable-plugin=tk-inter", "--enable-plugin=anti-bloat",
        "--module-parameter=django-settings-module=tesmor.server.server.settings", "--output-dir=build"]
    import os
    assert lin[6] == f"--jobs={max(1, (os.cpu_count() or 4) - 1)}"
    assert win[BASE] == "--windows-console-mode=disable" and win[BASE + 1].startswith("--include-package=")
    assert mac[BASE:BASE + 4] == ["--macos-app-name=My App", "--macos-app-version=1.0 beta",
                                  "--macos-signed-app-name=My App", "--macos-app-console-mode=disable"]
    assert lin[BASE] == "--output-filename=My App"  # not "My App.bin"
    rest = lin[BASE + 1:]
    packages = [a for a in rest if a.startswith("--include-package")]
    assert len(packages) == 26 + 7
    for both in ("PIL", "django", "tesmor", "vantorelle", "rest_framework", "django_filters", "corsheaders"):
        i = rest.index(f"--include-package={both}")
        assert rest[i + 1] == f"--include-package-data={both}"
    assert "--include-package=fastapi" in rest and "--include-package-data=fastapi" not in rest
    assert [a for a in rest if not a.startswith("--include-package")] == (
        [f"--include-module={m}" for m in b.DEFAULT_INCLUDE_MODULES]
        + [f"--nofollow-import-to={m}" for m in b.DEFAULT_NOFOLLOW_IMPORT_TO]
        + [f"--include-data-file={m}" for m in b.DEFAULT_INCLUDE_DATA_FILES])


def test_builder_toml_extends_defaults_once_in_order(workspace):
    (workspace / "builder.toml").write_text(
        '[build]\ninclude_modules = ["tesmor_cmd", "extra.mod", "extra.mod"]\n'
        'include_package_data = ["only_data"]\ninclude_packages = ["django", "mine"]\n'
        'include_data_files = ["a.txt=b/a.txt"]\n')
    args = b.build_compiler_args("A", "1", "linux", "--linux-icon=logo.png", b.load_config())
    assert [a for a in args if a.startswith("--include-module=")] == [
        "--include-module=django.core.management", "--include-module=tesmor_cmd",
        "--include-module=extra.mod"]
    assert "--include-package-data=only_data" in args and "--include-package=only_data" not in args
    assert args.count("--include-package=django") == 1 and "--include-package=mine" in args
    assert args[-1] == "--include-data-file=a.txt=b/a.txt"


def test_compiler_args_come_last_as_written(workspace):
    """compiler_args are appended after the whole default list, duplicates and
    all, so the compiler (which keeps an option's last value) uses them."""
    (workspace / "builder.toml").write_text(
        '[build]\ncompiler_args = ["--lto=no", "--jobs=2", "--lto=no"]\n'
        'include_modules = ["extra.mod"]\n')
    args = b.build_compiler_args("A", "1", "linux", "--linux-icon=logo.png", b.load_config())
    assert args[-4:] == ["--include-data-file=vantorelle/task.py=vantorelle/task.py",
                         "--lto=no", "--jobs=2", "--lto=no"]
    assert args[5] == "--lto=yes"  # the default stays in place

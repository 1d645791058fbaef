"""Fixtures of the scaffolding tests: the command's argument vector, a
private copy of the framework package to alter, and output capture."""
import importlib
import logging
import shutil
import sys
from pathlib import Path

import pytest


@pytest.fixture(autouse=True)
def colour(monkeypatch):
    """The scaffolding's colour codes, although the captured output is no
    terminal (the terminal decision itself is tested under a pseudo-terminal)."""
    monkeypatch.delenv("NO_COLOR", raising=False)
    monkeypatch.setenv("FORCE_COLOR", "1")


@pytest.fixture
def argv(monkeypatch):
    """Sets sys.argv as the framework's front end leaves it: program, command
    word and, when given, the name."""
    def set_argv(command, *names):
        monkeypatch.setattr(sys, "argv", ["tesmor", command, *names])
    return set_argv


def _tesmor_modules():
    return {k: v for k, v in sys.modules.items() if k == "tesmor" or k.startswith("tesmor.")}


@pytest.fixture
def framework(tmp_path, monkeypatch):
    """A private copy of the framework package, imported in place of the
    installed one; tests may change its templates freely."""
    import tesmor

    src = Path(tesmor.__file__).resolve().parent
    root = tmp_path / "framework"
    shutil.copytree(src, root / "tesmor", ignore=shutil.ignore_patterns("__pycache__"))
    saved = _tesmor_modules()
    for name in saved:
        del sys.modules[name]
    monkeypatch.syspath_prepend(str(root))
    importlib.invalidate_caches()
    importlib.import_module("tesmor")
    yield root / "tesmor"
    for name in _tesmor_modules():
        del sys.modules[name]
    sys.modules.update(saved)


@pytest.fixture
def template(framework):
    """The framework template directory (cmd/file) of the private copy."""
    return framework / "cmd" / "file"


@pytest.fixture
def logged(caplog):
    """Messages of the root logger, as (level name, text)."""
    caplog.set_level(logging.WARNING)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records]

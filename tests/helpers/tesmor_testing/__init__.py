"""Helpers shared by the tests and the benchmarks (on pytest's pythonpath)."""

import runpy
import types


def load_file(path, name):
    """Runs the Python file at path as a module named name (not added to
    sys.modules) and returns it: for scripts and stand-ins that are not on
    the import path."""
    return types.SimpleNamespace(**runpy.run_path(str(path), run_name=name))

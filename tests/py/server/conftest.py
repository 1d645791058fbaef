import sys
from pathlib import Path

# The tests import their helper modules from this folder, and the update
# tests' servers (nginx) from theirs.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "update"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from update_server_proc import update_server  # noqa: E402,F401  (fixture)

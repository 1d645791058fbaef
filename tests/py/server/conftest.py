import sys
from pathlib import Path

# The tests import their helper modules from this folder.
sys.path.insert(0, str(Path(__file__).resolve().parent))

from update_server_proc import update_server  # noqa: E402,F401  (fixture)

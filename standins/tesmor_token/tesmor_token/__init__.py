"""Stand-in for the framework's in-house ``tesmor_token`` library.

``encrypt_info()`` returns the build's community access key as the first
member of a pair. The key comes from the environment variable
``TESMOR_COMMUNITY_KEY`` or, failing that, the file ``community_key`` in the
user's config folder (``$XDG_CONFIG_HOME/tesmor`` or ``~/.config/tesmor``);
without either, a development key is used. The key is never printed.
"""
import hashlib
import os
from pathlib import Path

DEV_KEY = "tesmor-dev-community-key"


def _config_dir() -> Path:
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(Path.home(), ".config")
    return Path(base) / "tesmor"


def _community_key() -> str:
    key = os.environ.get("TESMOR_COMMUNITY_KEY", "").strip()
    if key:
        return key
    try:
        key = (_config_dir() / "community_key").read_text(encoding="utf-8").strip()
    except OSError:
        key = ""
    return key or DEV_KEY


def encrypt_info():
    """Return (community_key, fingerprint); the fingerprint identifies the key
    without revealing it."""
    key = _community_key()
    return key, hashlib.sha256(key.encode("utf-8")).hexdigest()[:16]

"""Version of this plugin package; the package's version() reads it."""

VERSION = "0.0.1"


def version():
    return VERSION

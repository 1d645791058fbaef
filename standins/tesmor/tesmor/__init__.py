"""Stand-in for the Tesmor framework package."""
__version__ = "0.0.1"

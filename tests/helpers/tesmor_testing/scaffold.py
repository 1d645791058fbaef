"""Colour codes and small helpers of the scaffolding tests."""

BLUE, CYAN, RESET = "\x1b[34m", "\x1b[36m", "\x1b[0m"


def blue(text):
    return BLUE + text + RESET

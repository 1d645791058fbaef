"""Signals the framework sends to the project apps."""
from django.dispatch import Signal

tesmor_signals = Signal()
tesmor_data_signals = Signal()

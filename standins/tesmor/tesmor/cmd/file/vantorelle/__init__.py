"""The application's project package: each sub-folder with an apps.py is one
of its Django apps (see apps.json)."""

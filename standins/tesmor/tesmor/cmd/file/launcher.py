"""Entry point of the application.

Shows a splash screen, lets the updater bring the installation up to date
and then starts the application's server. The two assignments below name
every build of the application: keep them at the start of a line, with the
value in double quotes.
"""
import os
import sys
import threading
import webbrowser

app_name = "Vantorelle"
version = "0.0.1"

HOST = "127.0.0.1"
PORT = 8000


def app_dir():
    """The folder of the application (the build's folder once compiled)."""
    if "__compiled__" in globals() or getattr(sys, "frozen", False):
        return os.path.dirname(os.path.abspath(sys.argv[0]))
    return os.path.dirname(os.path.abspath(__file__))


class ConsoleStatus:
    """Status line on the console, for machines without a display."""

    def __init__(self):
        self._text = None

    def config(self, **options):
        text = options.get("text")
        if text is not None and text != self._text:
            self._text = text
            print(f"[{app_name}] {text}", flush=True)

    configure = config

    def update(self):
        pass


class ConsoleProgress:
    """Progress value holder matching the progress bar's item access."""

    def __init__(self):
        self._options = {"value": 0, "maximum": 100}

    def __setitem__(self, key, value):
        self._options[key] = value

    def __getitem__(self, key):
        return self._options[key]

    def update(self):
        pass


class Splash:
    """The splash window: image, status line and progress bar (Tk), or the
    console stand-ins when no window can be opened."""

    def __init__(self):
        self.root = None
        self._image = None
        try:
            import tkinter as tk
            from tkinter import ttk

            root = tk.Tk()
        except Exception:
            self.status_label = ConsoleStatus()
            self.progress_bar = ConsoleProgress()
            return
        root.overrideredirect(True)
        root.title(app_name)
        image = os.path.join(app_dir(), "splash.png")
        if os.path.exists(image):
            try:
                self._image = tk.PhotoImage(file=image)
                tk.Label(root, image=self._image).pack()
            except tk.TclError:
                self._image = None
        tk.Label(root, text=f"{app_name} {version}").pack(padx=20, pady=(10, 0))
        self.status_label = tk.Label(root, text="Starting...")
        self.status_label.pack(padx=20, pady=4)
        self.progress_bar = ttk.Progressbar(root, length=280, mode="determinate", maximum=100)
        self.progress_bar.pack(padx=20, pady=(0, 14))
        root.update_idletasks()
        width, height = root.winfo_reqwidth(), root.winfo_reqheight()
        left = (root.winfo_screenwidth() - width) // 2
        top = (root.winfo_screenheight() - height) // 2
        root.geometry(f"{width}x{height}+{left}+{top}")
        root.update()
        self.root = root

    def close(self):
        if self.root is not None:
            self.root.destroy()
            self.root = None


def start_server():
    """Prepares the database and serves the application on HOST:PORT."""
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "tesmor.server.server.settings")
    os.environ.setdefault("RUN_MAIN", "true")
    from tesmor_cmd.killport import kill_process_on_port

    kill_process_on_port(PORT)
    import django
    from django.core.management import call_command

    django.setup()
    call_command("migrate", interactive=False, verbosity=0)
    url = f"http://{HOST}:{PORT}/"
    threading.Timer(1.5, webbrowser.open, args=(url,)).start()
    call_command("runserver", f"{HOST}:{PORT}", use_reloader=False)


def log_to_file():
    """With TESMOR_APP_LOG set, the application's output is appended to that
    file: an application restarted by the update script has no terminal."""
    path = os.environ.get("TESMOR_APP_LOG")
    if path:
        log = open(path, "a", buffering=1, encoding="utf-8", errors="replace")
        sys.stdout = sys.stderr = log


def main():
    log_to_file()
    os.chdir(app_dir())
    splash = Splash()
    from tesmor_cmd.auto_update import check_update

    if check_update(app_name, version, splash.status_label, splash.progress_bar):
        # The update script takes over and restarts the application.
        print(f"[{app_name}] {version}: update handed over, exiting", flush=True)
        splash.close()
        sys.exit(0)
    splash.close()
    if os.environ.get("TESMOR_NO_SERVER") == "1":
        # Start-up check only (demos, smoke tests of a build).
        print(f"[{app_name}] {version} ready (TESMOR_NO_SERVER=1: not starting the server)", flush=True)
        return
    start_server()


if __name__ == "__main__":
    main()

"""Where the application keeps files its users upload or export: the folder
"files" beside the databases, created on first use."""
import os
import uuid


def files_dir():
    folder = os.path.join(os.getcwd(), "dbs", "files")
    os.makedirs(folder, exist_ok=True)
    return folder


def save_upload(upload):
    """Stores an uploaded file under a fresh name; returns that name."""
    ext = os.path.splitext(os.path.basename(upload.name))[1]
    name = uuid.uuid4().hex + ext
    with open(os.path.join(files_dir(), name), "wb") as out:
        for chunk in upload.chunks():
            out.write(chunk)
    return name


def file_path(name):
    """The stored file's path; only plain names from save_upload are accepted."""
    if not name or os.path.basename(name) != name or name in (".", ".."):
        raise ValueError(f"invalid file name: {name!r}")
    return os.path.join(files_dir(), name)

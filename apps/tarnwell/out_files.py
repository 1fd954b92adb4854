"""Files the apps write into their output folder, never through a symbolic link: a link standing
where one of them goes could send the write to any file its user may change (a lock linked to
another file would overwrite it). The apps refuse such a link before anything starts, open the
files they write themselves with O_NOFOLLOW, look again (lstat) before handing a path to DuckDB
or to the CSV sink, and replace a file that must never be seen half-written (a plot, a run's
figures) by renaming a finished temporary file of the same folder over it."""

import errno
import logging
import os
import secrets
from pathlib import Path


class SymbolicLinkInTheWay(ValueError):
    """A symbolic link stands where the app writes a file (or folder) of its own."""

    def __init__(self, path):
        super().__init__(f"{path} is a symbolic link, and files here are never written through "
                         "one: remove it, or choose another folder")
        self.path = path


def refuse_links(paths):
    """Raises SymbolicLinkInTheWay for the first of `paths` that is a symbolic link; a path that
    does not exist yet is fine."""
    for path in paths:
        if os.path.islink(path):
            raise SymbolicLinkInTheWay(path)


def database_files(database):
    """A DuckDB database's files: DuckDB opens its write-ahead log beside it by name."""
    return [Path(database), Path(f"{database}.wal")]


def open_no_follow(path, flags, mode=0o644):
    """os.open that never follows a symbolic link in the last place of `path` (nor leaks the
    descriptor into a child); such a link raises SymbolicLinkInTheWay."""
    try:
        return os.open(path, flags | os.O_NOFOLLOW | os.O_CLOEXEC, mode)
    except OSError as error:
        if error.errno == errno.ELOOP and os.path.islink(path):
            raise SymbolicLinkInTheWay(path) from None
        raise


def write_file(path, data):
    """Writes `data` (bytes) as the whole of the file at `path`, made when missing."""
    descriptor = open_no_follow(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    with open(descriptor, "wb") as file:
        file.write(data)


def replace_file(path, write):
    """Calls `write` with a binary file open on a new temporary file beside `path`, then renames
    it over `path`: readers see the old file or the whole new one, never an empty or half-written
    one. On any failure the temporary file is removed and `path` stays as it was. The rename
    replaces a symbolic link at `path` itself, never what it points to."""
    path = Path(path)
    for _ in range(100):
        temporary = path.with_name(f".{path.name}.{secrets.token_hex(6)}.tmp")
        try:
            descriptor = open_no_follow(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
            break
        except FileExistsError:
            continue
    else:
        raise FileExistsError(errno.EEXIST, "no free temporary name beside", str(path))
    try:
        with open(descriptor, "wb") as file:
            write(file)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


class NoFollowFileHandler(logging.FileHandler):
    """logging's file handler, appending to its file without following a symbolic link."""

    def _open(self):
        descriptor = open_no_follow(self.baseFilename, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
        return open(descriptor, "a", encoding=self.encoding, errors=self.errors)

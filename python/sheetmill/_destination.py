"""Where a CSV goes: a binary file object written to piece by piece, or a
path. A regular file (or a new name) is replaced atomically through a
temporary file beside it; anything else that exists there, a device, a FIFO,
a socket, one of this process's own descriptors, is written into and never
replaced."""

from __future__ import annotations

import errno
import os
import re
import secrets
import socket
import stat
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import BinaryIO, Protocol

from ._paths import Located, locate, open_located, refuse_foreign_special

__all__ = ["SAME_FILE", "Destination", "Rewindable", "SameFile", "Writable", "Writer", "write_all", "written_to"]


class Writable(Protocol):
    """A binary file object to write to: only write() is used."""

    def write(self, data: bytes, /) -> object: ...


Destination = str | os.PathLike[str] | Writable
Writer = Callable[[bytes], object]

# Bits a replaced file does not keep: a CSV written by this process must not
# become a program that runs with the old file's owner or group.
_DROPPED_BITS = stat.S_ISUID | stat.S_ISGID | stat.S_ISVTX

# Paths that name a descriptor of this process; opening them anew would start
# at offset 0 of the file behind it even when the descriptor appends.
_OWN_DESCRIPTOR = re.compile(r"/dev/(?:std(?P<std>in|out|err)|fd/(?P<fd>\d+))|/proc/(?:self|(?P<pid>\d+))/fd/(?P<pfd>\d+)")
_STANDARD = {"in": 0, "out": 1, "err": 2}


_NOTHING_TAKEN = "the destination took nothing (a non-blocking file with no room)"


def write_all(write: Callable[[memoryview], object], data: bytes | memoryview) -> None:
    """Calls `write` until all of `data` is taken. A raw file may take less
    than it is given; a non-blocking one with no room returns None, which is
    an error here, never success."""
    view = memoryview(data)
    while view:
        written = write(view)
        if written is None:
            raise BlockingIOError(errno.EAGAIN, _NOTHING_TAKEN)
        if isinstance(written, bool) or not isinstance(written, int) or not 0 <= written <= len(view):
            raise TypeError(f"destination.write() must return the number of bytes written, not {written!r}")
        if written == 0:
            raise OSError(errno.EIO, "the destination took no bytes")
        view = view[written:]


def _file_object_writer(destination: object) -> Writer:
    write = getattr(destination, "write", None)
    if not callable(write):
        raise TypeError(
            "destination must be a path (str or os.PathLike) or a binary file object, "
            f"not {type(destination).__name__}"
        )

    def whole(data: bytes) -> None:
        # The first call gets the piece itself: writers that keep what they
        # are given (BytesIO, lists) must not keep a view of it.
        written = write(data)
        if written is None:
            raise BlockingIOError(errno.EAGAIN, _NOTHING_TAKEN)
        if isinstance(written, bool) or not isinstance(written, int) or not 0 <= written <= len(data):
            raise TypeError(f"destination.write() must return the number of bytes written, not {written!r}")
        if written < len(data):
            write_all(write, memoryview(data)[written:])

    return whole


class Rewindable:
    """A writer into a file of this package's own making, which can start
    over: rewind() empties it."""

    def __init__(self, stream: BinaryIO) -> None:
        self._stream = stream
        self._write = _file_object_writer(stream)

    def __call__(self, data: bytes) -> None:
        self._write(data)

    def rewind(self) -> None:
        self._stream.seek(0)
        self._stream.truncate()


def _descriptor_writer(fd: int) -> Writer:
    def whole(data: bytes) -> None:
        write_all(lambda view: os.write(fd, view), data)

    return whole


def _own_descriptor(path: str) -> int | None:
    match = _OWN_DESCRIPTOR.fullmatch(path)
    if match is None:
        return None
    if match["std"]:
        return _STANDARD[match["std"]]
    if match["fd"]:
        return int(match["fd"])
    if match["pid"] and int(match["pid"]) != os.getpid():
        return None
    return int(match["pfd"])


def _identity(result: os.stat_result) -> tuple[int, int]:
    return (result.st_dev, result.st_ino)


class SameFile(ValueError):
    """The destination is the workbook being read, by whatever name."""

    def __init__(self, destination: str) -> None:
        super().__init__(f"{destination}: {SAME_FILE}")
        self.destination = destination


SAME_FILE = "is the source workbook itself; choose another destination"


def _refuse_source(path: str, result: os.stat_result, source: tuple[int, int] | None) -> None:
    if source is not None and _identity(result) == source:
        raise SameFile(path)


@contextmanager
def written_to(
    destination: Destination, source: tuple[int, int] | None = None, source_mode: int | None = None
) -> Iterator[Writer]:
    """A writer into `destination`, for the duration of the block. For a path
    the CSV is complete only when the block ends without an error: a
    replaced file is renamed into place then, and a failure leaves the old
    file and no temporary. `source` is the identity (device, inode) of the
    workbook's file, refused as a destination before anything is written;
    `source_mode` its permission bits, which a new file does not exceed
    (the umask applies too): the CSV is the workbook's data, and a file
    only its owner may read must not become one that anybody may."""
    if not isinstance(destination, (str, os.PathLike)):
        if source is not None:
            fileno = getattr(destination, "fileno", None)
            try:
                descriptor = fileno() if callable(fileno) else None
                if isinstance(descriptor, int):
                    _refuse_source("destination", os.fstat(descriptor), source)
            except (OSError, ValueError, AttributeError):
                pass
        yield _file_object_writer(destination)
        return
    path = os.fspath(destination)
    if isinstance(path, bytes):
        raise TypeError("destination path must be a str or os.PathLike[str]")

    descriptor = _own_descriptor(path)
    if descriptor is not None:
        try:
            result = os.fstat(descriptor)
        except OSError as exc:
            raise OSError(exc.errno, exc.strerror, path) from None
        _refuse_source(path, result, source)
        yield _descriptor_writer(descriptor)
        return

    located = locate(path)
    found = located.status
    if found is not None and located.magic:
        # A link the kernel resolves but no path spells out (/proc/PID/fd/N
        # of another process): the file can only be written through it.
        _refuse_source(path, found, source)
        if stat.S_ISDIR(found.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if stat.S_ISREG(found.st_mode):
            with _opened_regular(located, path) as writer:
                yield writer
            return
        with _opened_special(located, path) as writer:
            yield writer
        return
    if found is not None:
        _refuse_source(path, found, source)
        if stat.S_ISDIR(found.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if not stat.S_ISREG(found.st_mode):
            refuse_foreign_special(located, path)
            with _opened_special(located, path) as writer:
                yield writer
            return
        with _replacing(path, located.real, stat.S_IMODE(found.st_mode) & ~_DROPPED_BITS) as writer:
            yield writer
        return
    # Nothing there, or a link to nothing: the file is created where the
    # link points, and the link stays.
    with _replacing(path, located.real, None, 0o666 if source_mode is None else 0o666 & source_mode) as writer:
        yield writer


@contextmanager
def _opened_special(located: Located, path: str) -> Iterator[Writer]:
    assert located.status is not None
    if stat.S_ISSOCK(located.status.st_mode):
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            try:
                connection.connect(located.real)
            except OSError as exc:
                raise type(exc)(exc.errno, exc.strerror, path) from None
            yield connection.sendall
        finally:
            connection.close()
        return
    # Devices and FIFOs are written as the shell's `>` writes them; a FIFO
    # waits here for its reader.
    fd = open_located(located, path, os.O_WRONLY | os.O_CLOEXEC | os.O_NOCTTY)
    try:
        yield _descriptor_writer(fd)
    finally:
        os.close(fd)


@contextmanager
def _opened_regular(located: Located, path: str) -> Iterator[Writer]:
    fd = open_located(located, path, os.O_WRONLY | os.O_TRUNC | os.O_CLOEXEC | os.O_NOCTTY)
    try:
        yield _descriptor_writer(fd)
    finally:
        os.close(fd)


@contextmanager
def _replacing(path: str, real: str, mode: int | None, created: int = 0o666) -> Iterator[Writer]:
    """A temporary beside `real`, renamed over it when the block ends
    without an error, with the bits `mode` or, when None, `created` less the
    umask. `path` is the destination as given, for errors."""
    try:
        fd, temporary = _temporary_beside(real, created)
    except FileNotFoundError:
        raise FileNotFoundError(errno.ENOENT, "No such file or directory (its folder is missing)", path) from None
    except OSError as exc:
        raise type(exc)(exc.errno, exc.strerror, path) from None
    try:
        if mode is not None:
            os.fchmod(fd, mode)
        with open(fd, "wb") as stream:
            yield Rewindable(stream)
        os.replace(temporary, real)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


def _temporary_beside(path: str, created: int = 0o666) -> tuple[int, str]:
    """A new file in the folder of `path`, open for writing. Created with mode
    `created` less the umask, as open() creates files, so the umask never has
    to be read (reading it means setting it, which races other threads)."""
    folder = os.path.dirname(path) or "."
    while True:
        # A fixed short prefix: the target's own name may already be as long
        # as a file name can be.
        temporary = os.path.join(folder, f".sheetmill-{secrets.token_hex(8)}.tmp")
        try:
            return os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, created), temporary
        except FileExistsError:
            continue

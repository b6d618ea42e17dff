"""Where a workbook's bytes come from: a path, the bytes themselves, or a
binary file object, read once and handed to the native code without a copy
where the source allows it."""

from __future__ import annotations

import errno
import io
import os
import stat
from dataclasses import dataclass
from typing import TYPE_CHECKING, Protocol

from . import _native
from ._paths import locate, open_located, open_unlinked, refuse_foreign_special

if TYPE_CHECKING:
    from collections.abc import Buffer
else:
    # collections.abc.Buffer is new in 3.12; at run time nothing checks it.
    Buffer = memoryview

__all__ = ["Buffer", "Loaded", "Readable", "Source", "load"]


class Readable(Protocol):
    """A binary file object: only read() is used, and seek()/tell() when the
    object says it is seekable."""

    def read(self, size: int = -1, /) -> bytes: ...


# Spelled out rather than built from other aliases, so that help() shows it whole.
Source = str | os.PathLike[str] | bytes | bytearray | memoryview | Readable


@dataclass(frozen=True)
class Loaded:
    """A source read once: its bytes, the name errors give it (the path, or
    "workbook"), and the file it was read from, by device and inode, when
    there is one, so that a destination can be checked against it."""

    data: memoryview
    label: str
    identity: tuple[int, int] | None
    # The permission bits of a regular file read, which no file made from
    # it may exceed.
    mode: int | None = None


def _identity(result: os.stat_result) -> tuple[int, int]:
    return (result.st_dev, result.st_ino)


# Files up to this size are read with one os.read, which copies nothing and
# lets go of the interpreter lock as the native reader does.
_SMALL_FILE = 1 << 20


def _regular_mode(result: os.stat_result) -> int | None:
    return stat.S_IMODE(result.st_mode) if stat.S_ISREG(result.st_mode) else None


def read_path(path: str) -> tuple[bytes, os.stat_result]:
    """The whole file at `path` and its status. Python's own OSError
    subclasses, with errno and filename, for a path that cannot be read."""
    # os.open rather than open(): a buffered file object costs more than
    # reading a small workbook does.
    descriptor = open_unlinked(path, os.O_RDONLY | os.O_CLOEXEC)
    if descriptor is None:
        located = locate(path)
        refuse_foreign_special(located, path)
        descriptor = open_located(located, path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        result = os.fstat(descriptor)
        if stat.S_ISREG(result.st_mode):
            if result.st_size <= _SMALL_FILE:
                # One read from the descriptor already open; a file that
                # changed size meanwhile is read as below.
                data = os.read(descriptor, result.st_size + 1)
                if len(data) == result.st_size:
                    return data, result
            # The native reader sizes its buffer once from the file's size and
            # reads it without holding the interpreter lock; by the name of
            # the descriptor, so that it reads the file checked here.
            by_descriptor = f"/proc/self/fd/{descriptor}"
            return _native.read_file(by_descriptor if os.path.exists(by_descriptor) else path), result
        if stat.S_ISDIR(result.st_mode):
            # As open() refuses it; os.open takes a folder for reading.
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        # A pipe or a device has no size to read up to.
        with open(descriptor, "rb", closefd=False) as stream:
            return stream.read(), result
    finally:
        os.close(descriptor)


def _file_status(source: object) -> os.stat_result | None:
    fileno = getattr(source, "fileno", None)
    if not callable(fileno):
        return None
    try:
        descriptor = fileno()
        return os.fstat(descriptor) if isinstance(descriptor, int) else None
    except (OSError, ValueError, io.UnsupportedOperation):
        return None


def _kept(data: bytes | bytearray | memoryview) -> memoryview:
    """The bytes of `data` as a flat view that cannot change under the
    reader: bytes (or a view of bytes) in place, anything writable or backed
    by something writable (a bytearray, an mmap, a view of either) copied,
    so that a buffer reused for the next upload cannot change a workbook
    already opened: its sheet list and its cells come from the same bytes."""
    view = memoryview(data)
    if not view.c_contiguous:
        view.release()
        raise TypeError(
            "workbook: the source memoryview is not contiguous (a slice with a step); pass bytes(view) instead"
        )
    if view.format != "B" or view.ndim != 1:
        view = view.cast("B")
    if view.readonly and type(view.obj) is bytes:
        return view
    copied = memoryview(view.tobytes())
    view.release()
    return copied


def load(source: Source) -> Loaded:
    """Reads `source` once. A path is read whole; bytes (or a read-only view
    of bytes) are used in place and any other bytes-like object (a
    bytearray, a writable memoryview) is copied; an io.BytesIO is used in
    place from its position, its buffer exported, which forbids writing to
    it until the workbook is closed; any other file object is read from its
    position to its end and, when seekable, put back where it was."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return Loaded(_kept(source), "workbook", None)
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if isinstance(path, bytes):
            raise TypeError("source path must be a str or os.PathLike[str]; bytes are a workbook's contents")
        data, result = read_path(path)
        return Loaded(memoryview(data), path, _identity(result), _regular_mode(result))
    if isinstance(source, io.BytesIO):
        # The buffer itself, without a copy. While it is exported the BytesIO
        # cannot be resized; Workbook.close() releases it.
        return Loaded(source.getbuffer()[source.tell() :], "workbook", None)
    read = getattr(source, "read", None)
    if not callable(read):
        raise TypeError(
            "source must be a path (str or os.PathLike), the workbook's bytes (bytes, bytearray, memoryview) "
            f"or a binary file object, not {type(source).__name__}"
        )
    status = _file_status(source)
    position = _position(source)
    data = read()
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"source.read() must return bytes, not {type(data).__name__}")
    if position is not None:
        source.seek(position)  # type: ignore[attr-defined]
    if status is None:
        return Loaded(_kept(data), "workbook", None)
    return Loaded(_kept(data), "workbook", _identity(status), _regular_mode(status))


def _position(source: object) -> int | None:
    """Where a seekable file object stands, or None for one that is not."""
    seekable = getattr(source, "seekable", None)
    try:
        if not callable(seekable) or not seekable():
            return None
        position = source.tell()  # type: ignore[attr-defined]
    except (OSError, ValueError, AttributeError):
        return None
    return position if isinstance(position, int) else None

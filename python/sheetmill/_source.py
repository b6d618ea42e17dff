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


def _identity(result: os.stat_result) -> tuple[int, int]:
    return (result.st_dev, result.st_ino)


# Files up to this size are read with one os.read, which copies nothing and
# lets go of the interpreter lock as the native reader does.
_SMALL_FILE = 1 << 20


def read_path(path: str) -> tuple[bytes, tuple[int, int]]:
    """The whole file at `path` and its identity. Python's own OSError
    subclasses, with errno and filename, for a path that cannot be read."""
    # os.open rather than open(): a buffered file object costs more than
    # reading a small workbook does.
    descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        result = os.fstat(descriptor)
        if stat.S_ISREG(result.st_mode):
            if result.st_size <= _SMALL_FILE:
                # One read from the descriptor already open; a file that
                # changed size meanwhile is read as below.
                data = os.read(descriptor, result.st_size + 1)
                if len(data) == result.st_size:
                    return data, _identity(result)
            # The native reader sizes its buffer once from the file's size and
            # reads it without holding the interpreter lock.
            return _native.read_file(path), _identity(result)
        if stat.S_ISDIR(result.st_mode):
            # As open() refuses it; os.open takes a folder for reading.
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        # A pipe or a device has no size to read up to.
        with open(descriptor, "rb", closefd=False) as stream:
            return stream.read(), _identity(result)
    finally:
        os.close(descriptor)


def _file_identity(source: object) -> tuple[int, int] | None:
    fileno = getattr(source, "fileno", None)
    if not callable(fileno):
        return None
    try:
        descriptor = fileno()
        return _identity(os.fstat(descriptor)) if isinstance(descriptor, int) else None
    except (OSError, ValueError, io.UnsupportedOperation):
        return None


def load(source: Source) -> Loaded:
    """Reads `source` once. A path is read whole; bytes-like objects are used
    in place; an io.BytesIO is used in place from its position; any other
    file object is read from its position to its end and, when seekable, put
    back where it was."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        view = memoryview(source)
        if view.format != "B" or view.ndim != 1:
            if not view.c_contiguous:
                raise TypeError("source memoryview must be C-contiguous")
            view = view.cast("B")
        return Loaded(view, "workbook", None)
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if isinstance(path, bytes):
            raise TypeError("source path must be a str or os.PathLike[str]; bytes are a workbook's contents")
        data, file = read_path(path)
        return Loaded(memoryview(data), path, file)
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
    identity = _file_identity(source)
    position = _position(source)
    data = read()
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"source.read() must return bytes, not {type(data).__name__}")
    if position is not None:
        source.seek(position)  # type: ignore[attr-defined]
    return Loaded(memoryview(data), "workbook", identity)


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

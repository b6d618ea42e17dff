"""Paths in folders other users can write to, read and written as the
kernel's protections for such folders would allow (fs.protected_symlinks,
fs.protected_fifos), whatever they are set to: root's scripts convert files
in /tmp and in upload folders, where another user may have planted a link
to /etc/cron.d or a FIFO that never opens."""

from __future__ import annotations

import errno
import os
import stat
from typing import NamedTuple

__all__ = ["Located", "locate", "open_located", "open_unlinked", "refuse_foreign_special"]

# As many links as the kernel follows in one path before ELOOP.
_MAX_LINKS = 40
# Opens a name without reading or writing it, files of any kind alike.
_PATH_ONLY = getattr(os, "O_PATH", 0o10000000)

PLANTED_LINK = (
    "a symbolic link another user made in a sticky, world-writable folder; not followed "
    "(as fs.protected_symlinks refuses it)"
)
FOREIGN_SPECIAL = (
    "a {kind} another user owns in a sticky, world-writable folder; not opened "
    "(as fs.protected_fifos refuses it)"
)
CHANGED = "replaced while it was being opened; not used"


class Located(NamedTuple):
    """A path with its links resolved. `real` names the file itself (its
    last component is no link), or where it would be; `status` is its
    lstat, None when nothing is there; `folder` the stat of the folder that
    holds it, None when that folder is missing. `magic` marks a path through
    /proc, whose links name open files rather than paths: it is opened as
    given and the rules do not apply (/proc is no shared folder)."""

    real: str
    status: os.stat_result | None
    folder: os.stat_result | None
    magic: bool = False


def _shared(folder: os.stat_result) -> bool:
    return bool(folder.st_mode & stat.S_ISVTX) and bool(folder.st_mode & stat.S_IWOTH)


def _foreign(owner: int, folder: os.stat_result) -> bool:
    """Whether a file of `owner` in `folder` is another user's: neither the
    caller's nor the folder owner's, the kernel's test for both rules."""
    return owner != os.geteuid() and owner != folder.st_uid


def _as_given(exc: OSError, path: str) -> OSError:
    return type(exc)(exc.errno, exc.strerror, path)


def locate(path: str) -> Located:
    """Resolves `path` one component at a time as the kernel does, refusing
    (PermissionError, EACCES, as the kernel does) a link in a sticky,
    world-writable folder whose owner is neither the caller nor the folder's
    owner, dangling or not. Errors name `path`."""
    pending = path.split("/")
    pending.reverse()
    current = "/" if path.startswith("/") else os.getcwd()
    links = 0
    while pending:
        name = pending.pop()
        if name in ("", "."):
            continue
        if name == "..":
            current = os.path.dirname(current)
            continue
        candidate = os.path.join(current, name)
        try:
            found = os.lstat(candidate)
        except (FileNotFoundError, NotADirectoryError):
            # Nothing there: what opening it says is the error, or a new
            # file is made there.
            pending.reverse()
            return _ending(os.path.join(candidate, *pending) if pending else candidate)
        except OSError as exc:
            raise _as_given(exc, path) from None
        if not stat.S_ISLNK(found.st_mode):
            current = candidate
            continue
        if current == "/proc" or current.startswith("/proc/"):
            pending.reverse()
            real = os.path.join(candidate, *pending) if pending else candidate
            try:
                status: os.stat_result | None = os.stat(real)
            except OSError:
                status = None
            return Located(real, status, None, True)
        links += 1
        if links > _MAX_LINKS:
            raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)
        try:
            folder = os.stat(current)
            target = os.readlink(candidate)
        except OSError as exc:
            raise _as_given(exc, path) from None
        if _shared(folder) and _foreign(found.st_uid, folder):
            raise PermissionError(errno.EACCES, PLANTED_LINK, path)
        if target.startswith("/"):
            current = "/"
        pieces = target.split("/")
        pieces.reverse()
        pending.extend(pieces)
    return _ending(current)


def open_unlinked(path: str, flags: int) -> int | None:
    """A descriptor of the regular file at `path` opened with `flags` when
    reaching it followed no link at all, so that neither rule can apply:
    the cheap check for the common call. None when it did, or when anything
    else is found (locate() then walks the path)."""
    try:
        pinned = os.open(path, _PATH_ONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        if stat.S_ISREG(os.fstat(pinned).st_mode):
            spelled = os.path.normpath(path if path.startswith("/") else os.path.join(os.getcwd(), path))
            by_descriptor = f"/proc/self/fd/{pinned}"
            # The kernel's name of what was opened holds no link; when it is
            # the path as given, "." and ".." taken lexically, that path
            # named this file without one.
            if os.readlink(by_descriptor) == spelled:
                return os.open(by_descriptor, flags)
    except OSError:
        pass
    finally:
        os.close(pinned)
    return None


def _ending(real: str) -> Located:
    try:
        status: os.stat_result | None = os.lstat(real)
    except OSError:
        status = None
    try:
        folder: os.stat_result | None = os.stat(os.path.dirname(real) or "/")
    except OSError:
        folder = None
    return Located(real, status, folder)


def refuse_foreign_special(located: Located, path: str) -> None:
    """PermissionError (EACCES) for a FIFO, socket or device in a sticky,
    world-writable folder owned by neither the caller nor the folder's
    owner: opening a FIFO waits for the other end, which its owner may never
    open, and a device can do anything when opened."""
    status, folder = located.status, located.folder
    if status is None or folder is None or not _shared(folder) or not _foreign(status.st_uid, folder):
        return
    mode = status.st_mode
    if stat.S_ISFIFO(mode):
        kind = "FIFO"
    elif stat.S_ISSOCK(mode):
        kind = "socket"
    elif stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        kind = "device"
    else:
        return
    raise PermissionError(errno.EACCES, FOREIGN_SPECIAL.format(kind=kind), path)


def open_located(located: Located, path: str, flags: int) -> int:
    """A descriptor of the file `located` found, opened with `flags` without
    following a link in its place, and checked to be the file found (a
    PermissionError when another was put there meanwhile). Errors name
    `path`."""
    if located.magic:
        try:
            return os.open(located.real, flags)
        except OSError as exc:
            raise _as_given(exc, path) from None
    try:
        descriptor = os.open(located.real, flags | os.O_NOFOLLOW)
    except OSError as exc:
        if exc.errno == errno.ELOOP:
            raise PermissionError(errno.EACCES, CHANGED, path) from None
        raise _as_given(exc, path) from None
    if located.status is not None:
        try:
            opened = os.fstat(descriptor)
        except OSError as exc:
            os.close(descriptor)
            raise _as_given(exc, path) from None
        if (opened.st_dev, opened.st_ino) != (located.status.st_dev, located.status.st_ino):
            os.close(descriptor)
            raise PermissionError(errno.EACCES, CHANGED, path)
    return descriptor

"""Failures worded for people: the library's errors without the path the
command already names, and the operating system's reasons."""

from __future__ import annotations

from .. import _native

__all__ = ["describe_error"]


def describe_error(exc: BaseException, source: str) -> str:
    """A message for a failed conversion of `source`, without repeating its path."""
    if isinstance(exc, MemoryError):
        return "out of memory"
    if isinstance(exc, OSError):
        return exc.strerror or str(exc)
    if isinstance(exc, _native.Failure) and exc.kind == "unreadable":
        # The native reader names neither the path as given nor the reason; the
        # operating system can tell the reason.
        try:
            with open(source, "rb"):
                pass
        except OSError as reason:
            return reason.strerror or str(exc)
        return "cannot open"
    message = str(exc)
    # The library names the workbook at the start of its messages; the
    # command names it already.
    labelled = False
    for label in (source, "workbook"):
        if message.startswith(f"{label}: "):
            message = message[len(label) + 2 :]
            labelled = True
            break
    if isinstance(exc, RuntimeError) or (labelled and isinstance(exc, ValueError)):
        return message
    return f"{type(exc).__name__}: {message}"

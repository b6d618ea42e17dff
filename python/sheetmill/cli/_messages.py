"""Failures worded for people: the library's errors without the path the
command already names, and the operating system's reasons."""

from __future__ import annotations

import os
import stat
import zipfile

__all__ = ["describe_error"]


def describe_error(exc: BaseException, source: str) -> str:
    """A message for a failed conversion of `source`, without repeating its path."""
    if isinstance(exc, MemoryError):
        return "out of memory"
    if isinstance(exc, OSError):
        return exc.strerror or str(exc)
    message = str(exc)
    # The library names the workbook at the start of its messages; the
    # command names it already.
    for label in (source, "workbook"):
        if message.startswith(f"{label}: "):
            message = message[len(label) + 2 :]
            if isinstance(exc, ValueError) or (
                isinstance(exc, RuntimeError) and message != "sheet1.xml not found"
            ):
                return message
            break
    if isinstance(exc, RuntimeError) and message.startswith("cannot open "):
        # The native message names neither the path as given nor the reason; the
        # operating system can tell the reason.
        try:
            with open(source, "rb"):
                pass
        except OSError as reason:
            return reason.strerror or message
        return "cannot open"
    if isinstance(exc, ValueError):
        try:
            regular = stat.S_ISREG(os.stat(source).st_mode)
        except OSError:
            regular = True
        if not regular:
            return "not a regular file (pipes and devices cannot be converted)"
    if message == "sheet1.xml not found":
        if not zipfile.is_zipfile(source):
            return "not an xlsx workbook (not a ZIP archive)"
        return "no first worksheet: the workbook has no xl/worksheets/sheet1.xml"
    if message == "decompress failed":
        return "xl/worksheets/sheet1.xml cannot be decompressed (damaged workbook)"
    if isinstance(exc, RuntimeError):
        return message
    return f"{type(exc).__name__}: {message}"

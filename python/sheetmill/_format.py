"""The package's conversion options as one record: the layout, the CSV
dialect, how numbers, dates and values are written. Checked once, where the
record is made (the native core's Options), and handed whole to every
conversion."""

from __future__ import annotations

from typing import Literal

from . import _native

__all__ = ["DEFAULT", "Format", "Layout", "Numbers", "Quoting", "check_format", "delimiter_argument"]

Layout = Literal["rectangle", "cells"]
Quoting = Literal["minimal", "all"]
Numbers = Literal["shortest", "stored"]

Format = _native.Options

# Named on the command line, where a tab is awkward to type.
_DELIMITER_NAMES = {"tab": "\t", "\\t": "\t"}

# The public functions' defaults, the same in each signature. Literals, so
# that the defaults a signature passes are these very objects (interned or
# cached by the interpreter) and the common call is known by identity.
_LAYOUT = "rectangle"
_DELIMITER = ","
_QUOTING = "minimal"
_LINETERMINATOR = "\n"
_NUMBERS = "stored"
_DATES = "iso"
_VALUES = "stored"

DEFAULT = Format(
    dates=_DATES,
    values=_VALUES,
    layout=_LAYOUT,
    delimiter=_DELIMITER,
    quoting=_QUOTING,
    lineterminator=_LINETERMINATOR,
    bom=False,
    numbers=_NUMBERS,
)


def check_format(
    layout: object = _LAYOUT,
    delimiter: object = _DELIMITER,
    quoting: object = _QUOTING,
    lineterminator: object = _LINETERMINATOR,
    bom: object = False,
    numbers: object = _NUMBERS,
    dates: object = _DATES,
    values: object = _VALUES,
) -> Format:
    """The options as one record; a ValueError that names the first bad one."""
    if (
        layout is _LAYOUT
        and delimiter is _DELIMITER
        and quoting is _QUOTING
        and lineterminator is _LINETERMINATOR
        and bom is False
        and numbers is _NUMBERS
        and dates is _DATES
        and values is _VALUES
    ):
        # Every call of a small workbook passes through here.
        return DEFAULT
    return Format(
        dates=dates,
        values=values,
        layout=layout,
        delimiter=delimiter,
        quoting=quoting,
        lineterminator=lineterminator,
        bom=bom,
        numbers=numbers,
    )


def delimiter_argument(text: str) -> str:
    """A delimiter as the command takes it: one character, or `tab` or `\\t`."""
    return _DELIMITER_NAMES.get(text.lower() if text.lower() == "tab" else text, text)

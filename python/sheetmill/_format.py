"""How the CSV is laid out and spelled: the layout, the CSV dialect and how
numbers are written, checked once and handed to the native conversion."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Literal

__all__ = ["DEFAULT", "Format", "Layout", "Numbers", "Quoting", "check_format", "delimiter_argument"]

Layout = Literal["rectangle", "cells"]
Quoting = Literal["minimal", "all"]
Numbers = Literal["shortest", "stored"]

_LAYOUTS = ("rectangle", "cells")
_QUOTINGS = ("minimal", "all")
_TERMINATORS = ("\n", "\r\n")
_NUMBERS = ("shortest", "stored")

# Named on the command line, where a tab is awkward to type.
_DELIMITER_NAMES = {"tab": "\t", "\\t": "\t"}


@dataclass(frozen=True)
class Format:
    layout: str = "rectangle"
    delimiter: str = ","
    quoting: str = "minimal"
    lineterminator: str = "\n"
    bom: bool = False
    numbers: str = "stored"


DEFAULT = Format()


def _one_of(option: str, value: object, allowed: tuple[str, ...]) -> str:
    if not isinstance(value, str) or value not in allowed:
        listed = " or ".join(repr(choice) for choice in allowed)
        raise ValueError(f"{option} must be {listed}, not {value!r}")
    return value


def check_format(
    layout: object = DEFAULT.layout,
    delimiter: object = DEFAULT.delimiter,
    quoting: object = DEFAULT.quoting,
    lineterminator: object = DEFAULT.lineterminator,
    bom: object = DEFAULT.bom,
    numbers: object = DEFAULT.numbers,
) -> Format:
    """The options as a Format; a ValueError that names the first bad one."""
    if (
        layout is DEFAULT.layout
        and delimiter is DEFAULT.delimiter
        and quoting is DEFAULT.quoting
        and lineterminator is DEFAULT.lineterminator
        and bom is False
        and numbers is DEFAULT.numbers
    ):
        # Every call of a small workbook passes through here.
        return DEFAULT
    if (
        not isinstance(delimiter, str)
        or len(delimiter) != 1
        or not delimiter.isascii()
        or delimiter in ('"', "\r", "\n")
    ):
        raise ValueError(f"delimiter must be one ASCII character other than '\"', CR or LF, not {delimiter!r}")
    if not isinstance(bom, bool):
        raise ValueError(f"bom must be True or False, not {bom!r}")
    return Format(
        layout=_one_of("layout", layout, _LAYOUTS),
        delimiter=delimiter,
        quoting=_one_of("quoting", quoting, _QUOTINGS),
        lineterminator=_one_of("lineterminator", lineterminator, _TERMINATORS),
        bom=bom,
        numbers=_one_of("numbers", numbers, _NUMBERS),
    )


def delimiter_argument(text: str) -> str:
    """A delimiter as the command takes it: one character, or `tab` or `\\t`."""
    return _DELIMITER_NAMES.get(text.lower() if text.lower() == "tab" else text, text)

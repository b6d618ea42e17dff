"""Names and paths as the command prints them: a sheet name or a file name
comes from a stranger and may hold line breaks or terminal escape sequences,
which would forge lines of output or drive the terminal."""

from __future__ import annotations

import unicodedata

__all__ = ["UNSHOWN", "shown", "shown_field"]

_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escape(char: str) -> str:
    named = _NAMED.get(char)
    if named is not None:
        return named
    code = ord(char)
    if 0xDC80 <= code <= 0xDCFF:
        # A byte of a file name that is not UTF-8, kept by os.fsdecode.
        return f"\\x{code - 0xDC00:02x}"
    if code <= 0xFF:
        return f"\\x{code:02x}"
    if code <= 0xFFFF:
        return f"\\u{code:04x}"
    return f"\\U{code:08x}"


# Control characters (C0, DEL, C1), line and paragraph separators, lone
# surrogates, which no terminal shows and no encoder takes, and format
# characters: bidi overrides and isolates reorder what follows them (a
# U+202E before "gnp.exe" shows "exe.png"), joiners and tags hide.
UNSHOWN = frozenset(("Cc", "Zl", "Zp", "Cs", "Cf"))


def _plain(char: str) -> bool:
    return unicodedata.category(char) not in UNSHOWN


def shown(text: str) -> str:
    """`text` with every control character escaped, for a message."""
    if text.isprintable():
        return text
    return "".join(char if _plain(char) else _escape(char) for char in text)


def shown_field(text: str) -> str:
    """`text` as one tab-separated field of a listing: control characters
    escaped and a backslash doubled, so that every escape reads one way."""
    return shown(text.replace("\\", "\\\\"))

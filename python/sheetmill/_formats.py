"""The number format code of each cell style, for values written as their
format shows them (values="formatted")."""

from __future__ import annotations

from . import _errors, _native
from ._source import Buffer
from ._workbook import Budget, style_formats
from ._workbook import Workbook as Metadata

def format_codes(data: bytes, part: str, label: str, budget: Budget | None = None) -> list[str] | None:
    """One number format code per cell style (cellXfs/xf) of a styles part:
    the code the part spells out for the style's numFmtId, else the built-in
    code of that id; None when every style shows General, so that the
    scanner need not read styles."""
    codes, ids, indices = style_formats(data, part, label, budget)
    distinct = []
    for fmt_id in ids:
        code = codes.get(fmt_id)
        if code is None:
            code = _native.builtin_format_code(fmt_id) if fmt_id < 50 else "General"
        distinct.append(code)
    if all(code == "General" for code in distinct):
        return None
    return [distinct[index] for index in indices]


def styles_formats(archive: Buffer, label: str, metadata: Metadata) -> list[str] | None:
    """format_codes of the workbook's styles part, or None when it has none."""
    if metadata.styles is None:
        return None
    styles = _errors.member_reader(archive, label)(metadata.styles)
    return None if styles is None else format_codes(styles, metadata.styles, label)

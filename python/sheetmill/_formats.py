"""The number format code of each cell style, for values written as their
format shows them (values="formatted")."""

from __future__ import annotations

from . import _errors, _limits, _native
from ._errors import LimitExceeded
from ._source import Buffer
from ._workbook import Budget, _format_id, _parse
from ._workbook import Workbook as Metadata

VALUES = ("stored", "formatted")


def check_values(values: object) -> None:
    if values not in VALUES:
        raise ValueError(f"values must be 'stored' or 'formatted', not {values!r}")


def format_codes(data: bytes, part: str, label: str, budget: Budget | None = None) -> list[str] | None:
    """One number format code per cell style (cellXfs/xf) of a styles part:
    the code the part spells out for the style's numFmtId, else the built-in
    code of that id; None when every style shows General, so that the
    scanner need not read styles."""
    if budget is None:
        budget = Budget()
    codes: dict[int, str] = {}
    styles: list[int] = []
    code_limit = _limits.FORMAT_CODE_CHARACTERS

    def start(namespace: str, local: str, parent: str, attributes: dict[str, str]) -> None:
        if local == "numFmt" and parent == "numFmts":
            fmt_id = _format_id(attributes, part, label)
            code = attributes.get("formatCode", "")
            if len(code) > code_limit:
                raise LimitExceeded(
                    f"{label}: number format {fmt_id} in {part} is longer than {code_limit} characters, "
                    "the limit for a format code (Excel's own is 255)"
                )
            codes[fmt_id] = code
        elif local == "xf" and parent == "cellXfs":
            styles.append(_format_id(attributes, part, label))

    _parse(data, part, label, budget, frozenset(("numFmt", "xf")), start)
    builtin: dict[int, str] = {}
    result = []
    for fmt_id in styles:
        code = codes.get(fmt_id)
        if code is None:
            code = builtin.get(fmt_id)
            if code is None:
                code = builtin[fmt_id] = _native.builtin_format_code(fmt_id) if fmt_id < 50 else "General"
        result.append(code)
    return result if any(code != "General" for code in result) else None


def styles_formats(archive: Buffer, label: str, metadata: Metadata) -> list[str] | None:
    """format_codes of the workbook's styles part, or None when it has none."""
    if metadata.styles is None:
        return None
    styles = _errors.member_reader(archive, label)(metadata.styles)
    return None if styles is None else format_codes(styles, metadata.styles, label)

"""What a workbook says about itself: its sheets in tab order, the part of each,
the shared strings and styles parts, which cell styles show dates, and the date
system. Read from the package's small metadata parts with expat; the worksheet
and shared strings themselves are left to the native scanner."""

from __future__ import annotations

import enum
import posixpath
from collections.abc import Callable
from dataclasses import dataclass
from typing import Literal
from xml.parsers import expat

__all__ = [
    "BUILTIN_DATE_KINDS",
    "FALLBACK_SHEET",
    "FALLBACK_STRINGS",
    "DateKind",
    "Sheet",
    "Workbook",
    "format_kind",
    "read_workbook",
]

SheetKind = Literal["worksheet", "chartsheet", "dialogsheet", "macrosheet"]
Visibility = Literal["visible", "hidden", "very hidden"]

# Where the first worksheet is when a package has no usable workbook metadata,
# as _sheetmill assumes for every workbook.
FALLBACK_SHEET = "xl/worksheets/sheet1.xml"
FALLBACK_STRINGS = "xl/sharedStrings.xml"

# Relationship types end alike in the transitional and the strict (ISO)
# namespaces; only these two prefixes are taken.
_RELATIONSHIP_PREFIXES = (
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/",
    "http://purl.oclc.org/ooxml/officeDocument/relationships/",
)
_SHEET_KINDS: dict[str, SheetKind] = {
    "worksheet": "worksheet",
    "chartsheet": "chartsheet",
    "dialogsheet": "dialogsheet",
    "xlMacrosheet": "macrosheet",
    "xlIntlMacrosheet": "macrosheet",
}
_VISIBILITY: dict[str, Visibility] = {"visible": "visible", "hidden": "hidden", "veryHidden": "very hidden"}


class DateKind(enum.IntEnum):
    """What a number format shows of a serial number; one byte per cell style
    for the native scanner."""

    NONE = 0
    DATE = 1
    TIME = 2
    DATETIME = 3


# Built-in number format ids that show dates or times. 46 ([h]:mm:ss) is
# elapsed time and stays a number; 27-36 and 50-58 are the East Asian locale
# date formats, whose codes the file does not spell out.
BUILTIN_DATE_KINDS: dict[int, DateKind] = {
    **dict.fromkeys(range(14, 18), DateKind.DATE),
    **dict.fromkeys(range(18, 22), DateKind.TIME),
    22: DateKind.DATETIME,
    **dict.fromkeys(range(27, 37), DateKind.DATE),
    45: DateKind.TIME,
    47: DateKind.TIME,
    **dict.fromkeys(range(50, 59), DateKind.DATE),
}

_ELAPSED = frozenset(("h", "m", "s"))


def _past_literal(code: str, i: int) -> int | None:
    """Where the scan of a format code goes on when `code[i]` starts text
    that is shown as it stands: "quoted text", an escaped character, or the
    character whose width a padding takes or which fills the cell. None
    otherwise."""
    c = code[i]
    if c == '"':
        end = code.find('"', i + 1)
        return len(code) if end < 0 else end + 1
    if c in "\\_*":
        return i + 2
    return None


def _section_tokens(section: str) -> list[str] | None:
    """The date and time letters of one format section, one entry per run of
    the same letter ("y", "d", "m", "h", "s", "e", "g", "b", "ampm"); None when
    the section shows elapsed time."""
    tokens: list[str] = []
    lower = section.lower()
    i = 0
    n = len(lower)
    while i < n:
        c = lower[i]
        after = _past_literal(lower, i)
        if after is not None:
            i = after
            continue
        if c == "[":
            end = lower.find("]", i + 1)
            inside = lower[i + 1 : n if end < 0 else end]
            if inside and set(inside) <= _ELAPSED and len(set(inside)) == 1:
                return None
            # Colours, conditions and locales ([Red], [<=100], [$-409]).
            i = n if end < 0 else end + 1
            continue
        if lower.startswith("general", i):
            i += 7
            continue
        if lower.startswith("am/pm", i):
            tokens.append("ampm")
            i += 5
            continue
        if lower.startswith("a/p", i):
            tokens.append("ampm")
            i += 3
            continue
        if c == "e" and i + 1 < n and lower[i + 1] in "+-":
            # The exponent of a scientific format, not the era year.
            i += 2
            continue
        if c in "ydmhsegb":
            j = i
            while j < n and lower[j] == c:
                j += 1
            tokens.append(c)
            i = j
            continue
        i += 1
    return tokens


def _split_sections(code: str) -> list[str]:
    sections: list[str] = []
    start = 0
    i = 0
    n = len(code)
    while i < n:
        c = code[i]
        after = _past_literal(code, i)
        if after is not None:
            i = after
            continue
        if c == "[":
            end = code.find("]", i + 1)
            i = n if end < 0 else end + 1
            continue
        if c == ";":
            sections.append(code[start:i])
            start = i + 1
        i += 1
    sections.append(code[start:])
    return sections


def format_kind(code: str) -> DateKind:
    """What a custom number format code shows: a date, a time of day, both or
    neither. Tokens count only outside quoted text, escapes, padding and
    bracketed sections; an elapsed-time section ([h], [mm], [ss]) makes the
    whole code a number. "m" is minutes right after an hour or before seconds,
    else the month."""
    has_date = has_time = False
    for section in _split_sections(code):
        tokens = _section_tokens(section)
        if tokens is None:
            return DateKind.NONE
        for index, token in enumerate(tokens):
            if token == "m":
                after_hour = index > 0 and tokens[index - 1] == "h"
                before_seconds = index + 1 < len(tokens) and tokens[index + 1] == "s"
                if after_hour or before_seconds:
                    has_time = True
                else:
                    has_date = True
            elif token in ("h", "s", "ampm"):
                has_time = True
            else:
                has_date = True
    if has_date and has_time:
        return DateKind.DATETIME
    if has_date:
        return DateKind.DATE
    if has_time:
        return DateKind.TIME
    return DateKind.NONE


@dataclass(frozen=True)
class Sheet:
    """One sheet of a workbook, as its tab bar lists it."""

    name: str
    position: int
    """0-based place in the workbook's tab order, chartsheets included."""
    kind: SheetKind
    visibility: Visibility
    part: str
    """The archive member holding the sheet, without a leading '/'."""


@dataclass(frozen=True)
class _Element:
    parent: str
    name: str
    attributes: dict[str, str]


class _Refused(Exception):
    pass


def _refuse(*args: object) -> None:
    raise _Refused("declares a DOCTYPE, which no workbook part has")


# More elements of one kind than any workbook part holds (Excel allows 64 000
# cell formats): past it a part is refused rather than held in memory.
MAX_ELEMENTS = 1_000_000


def _elements(data: bytes, part: str, label: str, wanted: frozenset[str]) -> list[_Element]:
    """The elements of a small XML part whose local name is `wanted`, each
    with its parent's local name, namespaces dropped from element names and
    kept as "URI name" on attributes. No DOCTYPE or entity declaration is
    accepted: workbooks have none, and they are how expanding entities are
    built. A part from a stranger may hold millions of elements: only the
    wanted ones are kept, and at most MAX_ELEMENTS of them."""
    parser = expat.ParserCreate(namespace_separator=" ")
    found: list[_Element] = []
    stack: list[str] = []

    def start(name: str, attributes: dict[str, str]) -> None:
        local = name.rpartition(" ")[2]
        if local in wanted:
            if len(found) == MAX_ELEMENTS:
                raise _Refused(f"holds more than {MAX_ELEMENTS} {local} elements")
            found.append(_Element(stack[-1] if stack else "", local, attributes))
        stack.append(local)

    def end(name: str) -> None:
        stack.pop()

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.StartDoctypeDeclHandler = _refuse
    parser.EntityDeclHandler = _refuse
    try:
        parser.Parse(data, True)
    except _Refused as refused:
        raise ValueError(f"{label}: {part} {refused}") from None
    except expat.ExpatError as exc:
        raise ValueError(f"{label}: {part} is not well-formed XML ({exc})") from None
    return found


def _attribute(element: _Element, local: str) -> str | None:
    """An attribute by local name, with or without a namespace."""
    value = element.attributes.get(local)
    if value is not None:
        return value
    for key, value in element.attributes.items():
        if key.rpartition(" ")[2] == local:
            return value
    return None


@dataclass(frozen=True)
class _Relationship:
    type: str
    part: str


def _relationship_kind(type_uri: str) -> str | None:
    for prefix in _RELATIONSHIP_PREFIXES:
        if type_uri.startswith(prefix):
            return type_uri[len(prefix) :]
    return None


def _rels_part(part: str) -> str:
    folder, _, name = part.rpartition("/")
    return f"{folder}/_rels/{name}.rels" if folder else f"_rels/{name}.rels"


def _resolve(source_part: str, target: str) -> str:
    """The part name a relationship target names, from the part that holds
    the relationship: absolute targets from the package root, relative ones
    from the source part's folder."""
    target = target.replace("\\", "/")
    if target.startswith("/"):
        joined = target
    else:
        joined = posixpath.join("/" + posixpath.dirname(source_part), target)
    return posixpath.normpath(joined).lstrip("/")


def _relationships(
    member: Callable[[str], bytes | None], source_part: str, label: str
) -> dict[str, _Relationship] | None:
    rels = _rels_part(source_part)
    data = member(rels)
    if data is None:
        return None
    found: dict[str, _Relationship] = {}
    for element in _elements(data, rels, label, frozenset({"Relationship"})):
        if element.name != "Relationship" or element.attributes.get("TargetMode", "Internal") == "External":
            continue
        rid = element.attributes.get("Id")
        kind = _relationship_kind(element.attributes.get("Type", ""))
        target = element.attributes.get("Target")
        if rid is None or kind is None or not target:
            continue
        found.setdefault(rid, _Relationship(kind, _resolve(source_part, target)))
    return found


def _first_of(relationships: dict[str, _Relationship], kind: str) -> str | None:
    for relationship in relationships.values():
        if relationship.type == kind:
            return relationship.part
    return None


@dataclass(frozen=True)
class Workbook:
    """The metadata of one workbook. `found` is False for a package without
    usable workbook metadata, read as _sheetmill reads every workbook."""

    sheets: tuple[Sheet, ...]
    strings: str | None
    styles: str | None
    date1904: bool
    found: bool
    workbook_part: str | None


def _is_true(value: str | None) -> bool:
    return value is not None and value.strip() in ("1", "true")


def read_workbook(member: Callable[[str], bytes | None], label: str) -> Workbook:
    """The workbook's sheets and parts, found from `_rels/.rels` through the
    workbook part's relationships. `member` returns a part's bytes or None;
    `label` starts every error message (the path, or "workbook")."""
    fallback = Workbook(
        (Sheet("sheet1", 0, "worksheet", "visible", FALLBACK_SHEET),), FALLBACK_STRINGS, None, False, False, None
    )
    root = _relationships(member, "", label)
    if root is None:
        return fallback
    workbook_part = _first_of(root, "officeDocument")
    if workbook_part is None:
        return fallback
    data = member(workbook_part)
    if data is None:
        return fallback
    relationships = _relationships(member, workbook_part, label)
    if relationships is None:
        return fallback
    elements = _elements(data, workbook_part, label, frozenset({"workbookPr", "sheet"}))

    sheets: list[Sheet] = []
    date1904 = False
    for element in elements:
        if element.name == "workbookPr":
            date1904 = _is_true(element.attributes.get("date1904"))
        elif element.name == "sheet" and element.parent == "sheets":
            name = element.attributes.get("name")
            rid = _attribute(element, "id")
            if name is None or rid is None:
                raise ValueError(f"{label}: {workbook_part} lists a sheet without a name or relationship id")
            relationship = relationships.get(rid)
            kind = _SHEET_KINDS.get(relationship.type) if relationship is not None else None
            if relationship is None or kind is None:
                raise ValueError(
                    f"{label}: sheet {name!r} has no sheet relationship {rid!r} in {_rels_part(workbook_part)}"
                )
            state = element.attributes.get("state", "visible")
            visibility = _VISIBILITY.get(state)
            if visibility is None:
                raise ValueError(f"{label}: sheet {name!r} in {workbook_part} has an unknown state {state!r}")
            sheets.append(Sheet(name, len(sheets), kind, visibility, relationship.part))
    return Workbook(
        tuple(sheets),
        _first_of(relationships, "sharedStrings"),
        _first_of(relationships, "styles"),
        date1904,
        True,
        workbook_part,
    )


def _format_id(element: _Element, part: str, label: str) -> int:
    text = element.attributes.get("numFmtId", "0")
    try:
        value = int(text)
    except ValueError:
        raise ValueError(f"{label}: {part} has a number format id that is not a number: {text!r}") from None
    if value < 0:
        raise ValueError(f"{label}: {part} has a negative number format id: {value}")
    return value


def date_kinds(data: bytes, part: str, label: str) -> bytes | None:
    """One DateKind byte per cell style (cellXfs/xf) of a styles part; None
    when no style shows a date, so that the scanner need not read styles."""
    custom: dict[int, DateKind] = {}
    styles: list[int] = []
    for element in _elements(data, part, label, frozenset({"numFmt", "xf"})):
        if element.name == "numFmt" and element.parent == "numFmts":
            custom[_format_id(element, part, label)] = format_kind(element.attributes.get("formatCode", ""))
        elif element.name == "xf" and element.parent == "cellXfs":
            styles.append(_format_id(element, part, label))
    # A code the styles part spells out wins over the built-in of that id.
    kinds = bytes(custom.get(fmt_id, BUILTIN_DATE_KINDS.get(fmt_id, DateKind.NONE)) for fmt_id in styles)
    return kinds if any(kinds) else None

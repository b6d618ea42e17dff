"""What a workbook says about itself: its sheets in tab order, the part of each,
the shared strings and styles parts, which cell styles show dates, and the date
system. Read from the package's small metadata parts with expat; the worksheet
and shared strings themselves are left to the native scanner."""

from __future__ import annotations

import codecs
import enum
import functools
import posixpath
import re
import threading
import time
from array import array
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Literal, NoReturn
from xml.parsers import expat

from . import _limits, _native
from ._errors import LimitExceeded, WorkbookError
from ._kinds import XLSB, is_binary_part

if TYPE_CHECKING:
    from ._source import Buffer

__all__ = [
    "BUILTIN_DATE_KINDS",
    "BUILTIN_KINDS",
    "CONVERTIBLE",
    "FALLBACK_SHEET",
    "FALLBACK_STRINGS",
    "Budget",
    "DateKind",
    "Sheet",
    "Workbook",
    "date_kinds",
    "format_kind",
    "remembered_format_kind",
    "read_outline",
    "read_workbook",
    "sheet_part",
]

SheetKind = Literal["worksheet", "chartsheet", "dialogsheet", "macrosheet", "unknown"]
Visibility = Literal["visible", "hidden", "very hidden"]

# Where the first worksheet is when a package has no usable workbook metadata,
# as _sheetmill assumes for every workbook.
FALLBACK_SHEET = "xl/worksheets/sheet1.xml"
FALLBACK_STRINGS = "xl/sharedStrings.xml"
ROOT_RELS = "_rels/.rels"
# Where Excel puts the workbook part, taken when _rels/.rels names none.
DEFAULT_WORKBOOK = "xl/workbook.xml"

# The spreadsheet namespaces, transitional and strict (ISO), as the native
# core matches them, and none at all for writers that leave it out.
_MAIN_NAMESPACES = frozenset((*_native.MAIN_NAMESPACES, ""))

# Relationship types end alike in the transitional and the strict (ISO)
# namespaces; only these two prefixes are taken, as natively.
_RELATIONSHIP_PREFIXES = _native.RELATIONSHIP_PREFIXES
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
    for the native scanner, whose values these are."""

    NONE = _native.DATE_NONE
    DATE = _native.DATE_DATE
    TIME = _native.DATE_TIME
    DATETIME = _native.DATE_DATETIME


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

# The same as one byte per id, for the native reading of the styles.
BUILTIN_KINDS: bytes = bytes(BUILTIN_DATE_KINDS.get(i, DateKind.NONE) for i in range(max(BUILTIN_DATE_KINDS) + 1))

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


@functools.lru_cache(maxsize=256)
def remembered_format_kind(code: str) -> DateKind:
    """format_kind, remembered for the codes of the last few styles parts:
    the one-call conversion asks for every custom code on every call. Codes
    are at most FORMAT_CODE_CHARACTERS long, so this holds about a MiB at
    most."""
    return format_kind(code)


@dataclass(frozen=True)
class Sheet:
    """One sheet of a workbook, as its tab bar lists it."""

    name: str
    position: int
    """0-based place in the workbook's tab order, chartsheets included."""
    kind: SheetKind
    """"worksheet", "chartsheet", "dialogsheet" or "macrosheet" (an Excel 4
    macro sheet, international ones included); "unknown" when the sheet's
    relationship is missing, empty or of a type that is no sheet's."""
    visibility: Visibility
    part: str
    """The archive member holding the sheet, without a leading '/'; the empty
    string when the workbook lists the sheet without a usable relationship,
    so that no member holds it (converting it is then an error)."""


class Budget:
    """The wall time left for reading one call's metadata: every part parsed
    and every number format classified draws on the same time."""

    def __init__(self, seconds: float | None = None) -> None:
        self.seconds = _limits.METADATA_SECONDS if seconds is None else seconds
        self._deadline = time.monotonic() + self.seconds

    def expired(self) -> bool:
        return time.monotonic() > self._deadline

    def remaining(self) -> float:
        """Seconds left, for native readings that watch the time themselves."""
        return max(0.0, self._deadline - time.monotonic())

    def check(self, label: str, part: str) -> None:
        if self.expired():
            self.late(label, part)

    def late(self, label: str, part: str) -> NoReturn:
        raise LimitExceeded(
            f"{label}: reading {part} took longer than {self.seconds:g} s, the limit for a workbook's metadata"
        )


# Feeding expat a piece at a time lets the time limit be checked as it goes.
_PIECE = 1 << 20


def _long_run(limit: int) -> re.Pattern[bytes]:
    return re.compile(rb"<[^<]{%d}" % limit)


_LONG_RUNS: dict[int, re.Pattern[bytes]] = {}

# Called for each element of a wanted local name: its namespace ("" for
# none), local name, its parent's local name ("" for the root) and its
# attributes, namespaced ones keyed "URI local".
_Start = Callable[[str, str, str, dict[str, str]], None]


def _refuse_doctype(label: str, part: str) -> Callable[..., None]:
    def refuse(*args: object) -> None:
        raise WorkbookError(f"{label}: {part} declares a DOCTYPE, which no workbook part has")

    return refuse


def _parse(
    data: bytes,
    part: str,
    label: str,
    budget: Budget,
    wanted: frozenset[str],
    start: _Start,
    *,
    lenient: bool = False,
) -> bool:
    """Parses a small XML part, calling `start` for each element whose local
    name is `wanted`, in document order.
    No DOCTYPE or entity declaration is accepted: workbooks have none, and
    they are how expanding entities are built. A part from a stranger may be
    built to exhaust time or memory: the number of elements, their depth and
    the time taken are bounded as the parse goes, and so is the run of bytes
    from one '<' to the next, since expat holds a whole start tag with its
    attributes (a few hundred bytes of memory for each) before calling back.
    Not well-formed XML is a WorkbookError, or with `lenient` a False
    return."""
    run_limit = _limits.METADATA_RUN_BYTES
    element_limit = _limits.METADATA_ELEMENTS
    depth_limit = _limits.METADATA_DEPTH
    # The plain XML that writers produce is read natively; anything else,
    # and whatever passes a limit, goes on to expat, which says what is wrong.
    try:
        plain = _native.plain_elements(
            data, tuple(wanted), run_limit, element_limit, depth_limit, budget.remaining(), part
        )
    except _native.TimeLimitError:
        budget.late(label, part)
    if plain is not None:
        budget.check(label, part)
        for namespace, local, parent, attributes in plain:
            start(namespace, local, parent, attributes)
        budget.check(label, part)
        return True
    return _parse_expat(data, part, label, budget, wanted, start, lenient=lenient)


# The encodings expat reads itself, as it names them (compared without case).
_EXPAT_ENCODINGS = frozenset(("utf-8", "utf-16", "utf-16le", "utf-16be", "iso-8859-1", "us-ascii"))
# The encoding an XML declaration in an ASCII-compatible encoding names.
_DECLARED = re.compile(
    rb"(?:\xef\xbb\xbf)?<\?xml[ \t\r\n]+version[ \t\r\n]*=[ \t\r\n]*(?:\"[^\"]*\"|'[^']*')"
    rb"[ \t\r\n]+encoding[ \t\r\n]*=[ \t\r\n]*(?:\"([^\"]*)\"|'([^']*)')"
)
_ENCODING_NAME = re.compile(r"[A-Za-z][A-Za-z0-9._-]*")
# Python's codecs that are no character encoding of a file: escapes and
# transforms of text.
_NOT_FILE_ENCODINGS = frozenset(("unicode-escape", "raw-unicode-escape", "idna", "punycode", "undefined"))


def _as_expat_reads(data: bytes, part: str, label: str) -> tuple[bytes, str | None]:
    """The part's bytes as expat can read them, and the encoding to tell it:
    a part in an encoding expat reads itself (UTF-8, UTF-16 with or without a
    byte order mark, ISO-8859-1, US-ASCII) as it stands; one in UTF-32 or
    declaring another encoding, decoded with Python's codec and handed over
    as UTF-8. An encoding Python does not know, or bytes that are not text
    in it, are a WorkbookError naming the part."""
    if data.startswith((b"\xff\xfe\x00\x00", b"\x00\x00\xfe\xff")):
        name = "utf-32"
    else:
        declared = _DECLARED.match(data)
        if declared is None:
            return data, None
        name = (declared.group(1) or declared.group(2) or b"").decode("ascii", "replace")
        # A name outside what XML allows is expat's to report.
        if name.lower() in _EXPAT_ENCODINGS or _ENCODING_NAME.fullmatch(name) is None:
            return data, None
    shown = name[:40]
    try:
        known = codecs.lookup(name).name
    except LookupError:
        known = ""
    if not known or known in _NOT_FILE_ENCODINGS:
        raise WorkbookError(f"{label}: {part} declares the encoding {shown!r}, which cannot be read")
    try:
        text = data.decode(known)
    except LookupError:
        # A codec of bytes to bytes (base64, zlib): no text encoding.
        raise WorkbookError(f"{label}: {part} declares the encoding {shown!r}, which cannot be read") from None
    except UnicodeError:
        raise WorkbookError(f"{label}: {part} is not text in {shown!r}, the encoding it declares") from None
    try:
        return text.removeprefix("\ufeff").encode("utf-8"), "UTF-8"
    except UnicodeError:
        # A decoder that lets a lone surrogate through (UTF-7).
        raise WorkbookError(f"{label}: {part} is not text in {shown!r}, the encoding it declares") from None


def _parse_expat(
    data: bytes,
    part: str,
    label: str,
    budget: Budget,
    wanted: frozenset[str],
    start: _Start,
    *,
    lenient: bool = False,
) -> bool:
    """_parse with expat alone: every document, every error."""
    try:
        data, encoding = _as_expat_reads(data, part, label)
    except WorkbookError:
        if lenient:
            return False
        raise
    run_limit = _limits.METADATA_RUN_BYTES
    element_limit = _limits.METADATA_ELEMENTS
    depth_limit = _limits.METADATA_DEPTH
    pattern = _LONG_RUNS.get(run_limit)
    if pattern is None:
        pattern = _LONG_RUNS.setdefault(run_limit, _long_run(run_limit))
    if pattern.search(data) is not None:
        raise LimitExceeded(
            f"{label}: {part} holds a tag or text of more than {run_limit} bytes, the limit for a metadata part"
        )
    parser = expat.ParserCreate(encoding, namespace_separator=" ")
    stack: list[str] = []
    count = 0

    # Runs for every element of parts that may hold millions: only what
    # every element needs is done before the wanted names are told apart.
    def on_start(name: str, attributes: dict[str, str]) -> None:
        nonlocal count
        count += 1
        if count > element_limit or len(stack) == depth_limit:
            _past_limit(label, part, count, element_limit, depth_limit)
        local = name[name.rfind(" ") + 1 :]
        if local in wanted:
            parent = stack[-1] if stack else ""
            start(name[: max(0, len(name) - len(local) - 1)], local, parent[parent.rfind(" ") + 1 :], attributes)
        stack.append(name)

    def on_end(name: str) -> None:
        stack.pop()

    parser.StartElementHandler = on_start
    parser.EndElementHandler = on_end
    parser.StartDoctypeDeclHandler = _refuse_doctype(label, part)
    parser.EntityDeclHandler = _refuse_doctype(label, part)
    try:
        with memoryview(data) as view:
            for offset in range(0, len(view), _PIECE):
                budget.check(label, part)
                parser.Parse(view[offset : offset + _PIECE], False)
        parser.Parse(b"", True)
    except expat.ExpatError as error:
        if lenient:
            return False
        raise WorkbookError(f"{label}: {part} is not well-formed XML ({error})") from None
    except (LookupError, ValueError) as error:
        # What a declaration expat checks itself can still hold: an encoding
        # that does not fit the byte order mark or the bytes (UTF-16 declared
        # in a UTF-8 part), which pyexpat reports as an unknown or multi-byte
        # encoding. Errors of the package's own (limits) pass through.
        if isinstance(error, WorkbookError):
            raise
        if lenient:
            return False
        raise WorkbookError(f"{label}: {part} is not well-formed XML (an encoding that cannot be read)") from None
    budget.check(label, part)
    return True


def _past_limit(label: str, part: str, count: int, element_limit: int, depth_limit: int) -> None:
    if count > element_limit:
        raise LimitExceeded(f"{label}: {part} holds more than {element_limit} elements, the limit for a metadata part")
    raise LimitExceeded(f"{label}: {part} nests elements more than {depth_limit} deep, the limit for a metadata part")


def _attribute(attributes: dict[str, str], local: str) -> str | None:
    """An attribute by local name, with or without a namespace."""
    value = attributes.get(local)
    if value is not None:
        return value
    for key, value in attributes.items():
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
    if not target.startswith("/"):
        folder = source_part.rpartition("/")[0]
        joined = f"{folder}/{target}" if folder else target
        segments = joined.split("/")
        if "" not in segments and "." not in segments and ".." not in segments:
            # Already normal, as writers spell targets; this runs for every
            # part a call reads.
            return joined
    if target.startswith("/"):
        joined = target
    else:
        joined = posixpath.join("/" + posixpath.dirname(source_part), target)
    return posixpath.normpath(joined).lstrip("/")


_RELATIONSHIP_KEYS = ("Id", "Type", "Target", "TargetMode")


def _relationships(
    data: bytes,
    rels: str,
    source_part: str,
    label: str,
    budget: Budget,
    keep: Callable[[str, str], bool],
    *,
    lenient: bool = False,
) -> dict[str, _Relationship] | None:
    """The internal relationships of a relationships part by id, the first of
    each id, those for which `keep(id, type)` holds: a part from a stranger
    may hold millions, and only the few the reader uses are kept. None when
    `lenient` and the part is not well-formed."""
    found: dict[str, _Relationship] = {}
    try:
        plain = _native.plain_attributes(
            data, "Relationship", _RELATIONSHIP_KEYS, _limits.METADATA_RUN_BYTES, _limits.METADATA_ELEMENTS,
            _limits.METADATA_DEPTH, budget.remaining(), rels,
        )
    except _native.TimeLimitError:
        budget.late(label, rels)
    if plain is not None:
        # As `start` below reads each element, from its four attributes alone.
        budget.check(label, rels)
        for rid, type_uri, target, mode in plain:
            if mode == "External" or rid is None or not target or rid in found:
                continue
            kind = _relationship_kind(type_uri or "")
            if kind is None or not keep(rid, kind):
                continue
            found[rid] = _Relationship(kind, _resolve(source_part, target))
        budget.check(label, rels)
        return found

    def start(namespace: str, local: str, parent: str, attributes: dict[str, str]) -> None:
        if attributes.get("TargetMode", "Internal") == "External":
            return
        rid = attributes.get("Id")
        target = attributes.get("Target")
        if rid is None or not target or rid in found:
            return
        kind = _relationship_kind(attributes.get("Type", ""))
        if kind is None or not keep(rid, kind):
            return
        found[rid] = _Relationship(kind, _resolve(source_part, target))

    if not _parse(data, rels, label, budget, frozenset(("Relationship",)), start, lenient=lenient):
        return None
    return found


def _first_of(relationships: dict[str, _Relationship], kind: str) -> str | None:
    for relationship in relationships.values():
        if relationship.type == kind:
            return relationship.part
    return None


@dataclass(frozen=True)
class Workbook:
    """The metadata of one workbook. `found` is False for a package without
    usable workbook metadata, read as _sheetmill reads every workbook.
    `unusable` gives, by position, why a listed sheet cannot be converted
    (its relationship is missing, empty or no sheet's)."""

    sheets: tuple[Sheet, ...]
    strings: str | None
    styles: str | None
    date1904: bool
    found: bool
    workbook_part: str | None
    unusable: Mapping[int, str] = field(default_factory=dict, hash=False)


def _is_true(value: str | None) -> bool:
    return value is not None and value.strip() in ("1", "true")


@dataclass(frozen=True)
class _Listed:
    name: str
    rid: str
    visibility: Visibility


def _listed_sheets(data: bytes, part: str, label: str, budget: Budget) -> tuple[list[_Listed], bool]:
    """The sheets a workbook part lists in tab order, and its date system."""
    listed: list[_Listed] = []
    date1904 = False
    sheet_limit = _limits.SHEETS

    def start(namespace: str, local: str, parent: str, attributes: dict[str, str]) -> None:
        nonlocal date1904
        # Extensions carry elements of the same local name (Excel 2013 writes
        # x15:workbookPr inside extLst): only the main namespace's counts.
        if local == "workbookPr" and namespace in _MAIN_NAMESPACES:
            date1904 = _is_true(attributes.get("date1904"))
        elif local == "sheet" and parent == "sheets":
            if len(listed) == sheet_limit:
                raise LimitExceeded(f"{label}: {part} lists more than {sheet_limit} sheets, the limit for a workbook")
            name = attributes.get("name")
            if name is None:
                raise WorkbookError(f"{label}: {part} lists a sheet without a name")
            state = attributes.get("state", "visible")
            visibility = _VISIBILITY.get(state)
            if visibility is None:
                raise WorkbookError(f"{label}: sheet {name!r} in {part} has an unknown state {state!r}")
            listed.append(_Listed(name, _attribute(attributes, "id") or "", visibility))

    _parse(data, part, label, budget, frozenset(("workbookPr", "sheet")), start)
    return listed, date1904


def read_workbook(member: Callable[[str], bytes | None], label: str, budget: Budget | None = None) -> Workbook:
    """The workbook's sheets and parts, found from `_rels/.rels` through the
    workbook part's relationships; a missing or broken `_rels/.rels`, or one
    naming no workbook part, leaves the workbook part where Excel puts it.
    `member` returns a part's bytes or None; `label` starts every error
    message (the path, or "workbook")."""
    if budget is None:
        budget = Budget()
    fallback = Workbook(
        (Sheet("sheet1", 0, "worksheet", "visible", FALLBACK_SHEET),), FALLBACK_STRINGS, None, False, False, None
    )
    workbook_part: str | None = None
    root_data = member(ROOT_RELS)
    if root_data is not None:
        root = _relationships(
            root_data, ROOT_RELS, "", label, budget, lambda rid, kind: kind == "officeDocument", lenient=True
        )
        if root is not None:
            workbook_part = _first_of(root, "officeDocument")
    if workbook_part is None:
        workbook_part = DEFAULT_WORKBOOK
    if is_binary_part(workbook_part):
        raise WorkbookError(f"{label}: {XLSB}")
    data = member(workbook_part)
    if data is None:
        return fallback
    rels = _rels_part(workbook_part)
    rels_data = member(rels)
    if rels_data is None:
        return fallback
    listed, date1904 = _listed_sheets(data, workbook_part, label, budget)
    del data
    wanted = {entry.rid for entry in listed}
    relationships = _relationships(
        rels_data,
        rels,
        workbook_part,
        label,
        budget,
        lambda rid, kind: rid in wanted or kind in ("sharedStrings", "styles"),
    )
    assert relationships is not None
    return _assembled(
        [
            (entry.name, entry.visibility, relationships.get(entry.rid) if entry.rid else None, entry.rid)
            for entry in listed
        ],
        workbook_part,
        rels,
        date1904,
        _first_of(relationships, "sharedStrings"),
        _first_of(relationships, "styles"),
    )


def _assembled(
    listed: list[tuple[str, Visibility, _Relationship | None, str]],
    workbook_part: str,
    rels: str,
    date1904: bool,
    strings: str | None,
    styles: str | None,
) -> Workbook:
    """The Workbook of the sheets listed as (name, visibility, relationship,
    relationship id), the relationship None when there is none of that id."""
    sheets: list[Sheet] = []
    unusable: dict[int, str] = {}
    for position, (name, visibility, relationship, rid) in enumerate(listed):
        kind = _SHEET_KINDS.get(relationship.type) if relationship is not None else None
        if relationship is None:
            unusable[position] = (
                f"sheet {name!r} has no sheet relationship {rid!r} in {rels}"
                if rid
                else f"sheet {name!r} has no relationship id in {workbook_part}"
            )
        elif kind is None:
            unusable[position] = (
                f"sheet {name!r} has a relationship of type {relationship.type!r} in {rels}, which is no sheet's"
            )
        part = "" if relationship is None or kind is None else relationship.part
        sheets.append(Sheet(name, position, kind or "unknown", visibility, part))
    return Workbook(tuple(sheets), strings, styles, date1904, True, workbook_part, unusable)


def read_outline(archive: Buffer, budget: Budget, label: str = "workbook") -> Workbook | None:
    """The workbook's metadata read natively in one call, as read_workbook
    reads it, for the packages writers produce; None for any other (a
    duplicate member, a part missing, damaged, past a limit or not plain XML,
    a target to normalise), which read_workbook then reads and words. Past
    the budget's time, LimitExceeded names the part being read."""
    try:
        outline = _native.workbook_outline(
            archive,
            _limits.METADATA_PART_BYTES,
            _limits.METADATA_RUN_BYTES,
            _limits.METADATA_ELEMENTS,
            _limits.METADATA_DEPTH,
            _limits.SHEETS,
            budget.remaining(),
        )
    except _native.TimeLimitError as late:
        budget.late(label, str(late))
    if outline is None:
        return None
    # A remembered outline is served without looking at the time.
    budget.check(label, outline[0])
    return assembled_outline(outline)


def _outline_bytes(listed: tuple[tuple[str, str, str, str | None, str | None], ...], texts: bool = True) -> int:
    """What an outline and its Workbook hold together, near enough: a few
    hundred bytes of tuples, dataclass and dict per sheet, and with `texts`
    the sheets' names and parts; without them, a bound from below that costs
    no walk over the sheets."""
    size = 512 + 640 * len(listed)
    if texts:
        size += sum(len(name) + len(part or "") for name, _, _, _, part in listed)
    return size


def assembled_outline(outline: _native.Outline) -> Workbook:
    """The Workbook of an outline as _native.workbook_outline gives it."""
    workbook_part, date1904, strings, styles, listed = outline
    # A Workbook is immutable and a function of the outline alone. One too
    # large to be kept is not looked up: hashing it would hold the
    # interpreter lock for as long as its sheets take.
    small = _outline_bytes(listed, texts=False) <= _ASSEMBLED_LARGEST
    known = _ASSEMBLED.get(outline) if small else None
    if known is not None:
        return known[0]
    workbook = _assembled(
        [
            (name, _VISIBILITY[state], None if kind is None or part is None else _Relationship(kind, part), rid)
            for name, state, rid, kind, part in listed
        ],
        workbook_part,
        _rels_part(workbook_part),
        date1904,
        strings,
        styles,
    )
    if not small:
        return workbook
    size = _outline_bytes(listed)
    if size > _ASSEMBLED_LARGEST:
        return workbook
    global _assembled_bytes
    with _ASSEMBLED_LOCK:
        if outline not in _ASSEMBLED:
            while _ASSEMBLED and _assembled_bytes + size > _ASSEMBLED_BUDGET:
                _assembled_bytes -= _ASSEMBLED.pop(next(iter(_ASSEMBLED)))[1]
            _ASSEMBLED[outline] = (workbook, size)
            _assembled_bytes += size
    return workbook


# The Workbooks of recent outlines, as the native outlines are remembered,
# with what each holds: bounded by that, oldest first out, and an outline of
# more than a quarter of the budget (some hundreds of sheets) not kept.
_ASSEMBLED: dict[object, tuple[Workbook, int]] = {}
_ASSEMBLED_BUDGET = 1 << 20
_ASSEMBLED_LARGEST = _ASSEMBLED_BUDGET // 4
_ASSEMBLED_LOCK = threading.Lock()
_assembled_bytes = 0


# Sheet kinds whose part holds sheetData, which the native scanner reads.
CONVERTIBLE: frozenset[SheetKind] = frozenset(("worksheet", "macrosheet", "dialogsheet"))


def _folded(part: str) -> str:
    return part.replace("\\", "/").lower()


def sheet_part(workbook: Workbook, sheet: Sheet, label: str) -> str:
    """The part to convert for `sheet`, or a WorkbookError saying why there
    is none: a chartsheet, a sheet without a usable relationship, or one whose
    relationship names the workbook's shared strings, styles or workbook part,
    which hold no cells."""
    reason = workbook.unusable.get(sheet.position)
    if reason is not None:
        raise WorkbookError(f"{label}: {reason}")
    if sheet.kind not in CONVERTIBLE:
        raise WorkbookError(f"{label}: sheet {sheet.name!r} is a {sheet.kind}, which holds no cells")
    roles = (
        (workbook.strings, "the shared strings"),
        (workbook.styles, "the styles"),
        (workbook.workbook_part, "the workbook part"),
    )
    for other, role in roles:
        if other is not None and _folded(other) == _folded(sheet.part):
            raise WorkbookError(f"{label}: sheet {sheet.name!r} names {sheet.part}, {role}, not a worksheet")
    return sheet.part


def _format_id(text: str, part: str, label: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise WorkbookError(f"{label}: {part} has a number format id that is not a number: {text[:40]!r}") from None
    if value < 0:
        raise WorkbookError(f"{label}: {part} has a negative number format id: {value}")
    return value


def style_formats(
    data: bytes, part: str, label: str, budget: Budget | None = None
) -> tuple[dict[int, str], list[int], bytes | array[int]]:
    """A styles part's number formats as (the codes it spells out by id, the
    distinct format ids its cell styles (cellXfs/xf) name, in order of first
    use, and for each cell style the index of its id among those). A styles
    part may list millions of cell styles: each distinct format id is read
    once, and each style is one index into them, one byte each while there
    are at most 256 of them, as in real parts."""
    if budget is None:
        budget = Budget()
    codes: dict[int, str] = {}
    code_limit = _limits.FORMAT_CODE_CHARACTERS
    ids: list[int] = []
    indices: bytes | array[int] = array("I")

    def number_format(id_text: str | None, code: str | None) -> None:
        fmt_id = _format_id("0" if id_text is None else id_text, part, label)
        code = code or ""
        if len(code) > code_limit:
            raise LimitExceeded(
                f"{label}: number format {fmt_id} in {part} is longer than {code_limit} characters, "
                "the limit for a format code (Excel's own is 255)"
            )
        codes[fmt_id] = code

    try:
        plain = _native.plain_styles(
            data, _limits.METADATA_RUN_BYTES, _limits.METADATA_ELEMENTS, _limits.METADATA_DEPTH,
            budget.remaining(), part,
        )
    except _native.TimeLimitError:
        budget.late(label, part)
    if plain is not None:
        formats, distinct, order = plain
        for id_text, code in formats:
            number_format(id_text, code)
        ids.extend(_format_id("0" if text is None else text, part, label) for text in distinct)
        if len(distinct) <= 256:
            indices = order
        else:
            indices = array("I")
            indices.frombytes(order)
        budget.check(label, part)
    else:
        seen: dict[str, int] = {}
        wide = array("I")
        indices = wide

        def start(namespace: str, local: str, parent: str, attributes: dict[str, str]) -> None:
            if local == "numFmt" and parent == "numFmts":
                number_format(attributes.get("numFmtId"), attributes.get("formatCode"))
            elif local == "xf" and parent == "cellXfs":
                text = attributes.get("numFmtId", "0")
                index = seen.get(text)
                if index is None:
                    index = seen[text] = len(ids)
                    ids.append(_format_id(text, part, label))
                wide.append(index)

        _parse_expat(data, part, label, budget, frozenset(("numFmt", "xf")), start)
    return codes, ids, indices


def date_kinds(data: bytes, part: str, label: str, budget: Budget | None = None) -> bytes | None:
    """One DateKind byte per cell style (cellXfs/xf) of a styles part; None
    when no style shows a date, so that the scanner need not read styles."""
    if budget is None:
        budget = Budget()
    codes, ids, indices = style_formats(data, part, label, budget)
    # Only the formats some cell style uses are classified, each once.
    kind_of: dict[int, DateKind] = {}
    table = bytearray()
    for fmt_id in ids:
        kind = kind_of.get(fmt_id)
        if kind is None:
            code = codes.get(fmt_id)
            # A code the styles part spells out wins over the built-in of that id.
            kind = BUILTIN_DATE_KINDS.get(fmt_id, DateKind.NONE) if code is None else format_kind(code)
            kind_of[fmt_id] = kind
            if len(kind_of) % 1024 == 0:
                budget.check(label, part)
        table.append(kind)
    if not any(table):
        return None
    if isinstance(indices, bytes):
        kinds = indices.translate(bytes(table).ljust(256, b"\0"))
    else:
        kinds = bytes(map(table.__getitem__, indices))
    return kinds if kinds.count(0) != len(kinds) else None

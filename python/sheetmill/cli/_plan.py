"""Which workbooks a run converts and where each CSV goes: inputs and
folders expanded, output names chosen, clashes found before anything is
written."""

from __future__ import annotations

import hashlib
import os
import stat
import unicodedata
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path

from ._text import UNSHOWN, shown

__all__ = [
    "EXTENSIONS",
    "SKIPPED_LINK",
    "STDIN",
    "Job",
    "Plan",
    "SheetNames",
    "make_plan",
    "names_folder",
    "safe_name",
    "sheet_targets",
    "stem",
    "workbook_at",
]

STDIN = "-"
# Workbooks, macro-enabled workbooks and their templates: the same package.
EXTENSIONS = (".xlsx", ".xlsm", ".xltx", ".xltm")


class UsageError(Exception):
    """A command line that cannot be carried out; exit status 2."""


@dataclass(frozen=True)
class Job:
    """One input: a workbook and where its CSV goes. With --all-sheets the
    target is the folder that receives NAME.SHEET.csv files, or None for
    standard output."""

    source: str
    target: Path | None
    # Set when the job must fail without being run (two inputs, one output).
    refused: str | None = None


@dataclass
class Plan:
    jobs: list[Job]
    batch: bool
    output_folder: Path | None
    # Folders that held nothing to convert, reported without failing the run.
    empty_folders: list[str] = field(default_factory=list)
    # Inputs that could not even be listed, each with its error.
    unreadable: list[tuple[str, str]] = field(default_factory=list)
    # Links found in input folders, not followed.
    links: list[str] = field(default_factory=list)


def is_workbook_name(name: str) -> bool:
    return name.lower().endswith(EXTENSIONS) and not name.startswith("~$")


SKIPPED_LINK = "a symbolic link in an input folder, skipped (name it as an input to read what it leads to)"


def workbooks_in(folder: str) -> tuple[list[str], list[str]]:
    """The workbooks in `folder`, and the links with a workbook's name that
    are not followed: whoever can write into an input folder could link a
    file only the caller may read, whose CSV would then land in the output."""
    names = []
    links = []
    with os.scandir(folder) as entries:
        for entry in entries:
            if not is_workbook_name(entry.name):
                continue
            if entry.is_symlink():
                links.append(os.path.join(folder, entry.name))
            elif entry.is_file(follow_symlinks=False):
                names.append(os.path.join(folder, entry.name))
    return sorted(names), sorted(links)


def stem(source: str) -> str:
    return "stdin" if source == STDIN else Path(source).stem


def names_folder(output: str) -> bool:
    return output.endswith(("/", os.sep)) or os.path.isdir(output)


def expand(inputs: Sequence[str]) -> Plan:
    """The workbooks that `inputs` name, a folder giving its own, each once."""
    plan = Plan([], len(inputs) > 1 or any(os.path.isdir(path) for path in inputs), None)
    sources: list[str] = []
    for path in inputs:
        if os.path.isdir(path):
            try:
                found, links = workbooks_in(path)
            except OSError as exc:
                plan.unreadable.append((path, exc.strerror or str(exc)))
                continue
            plan.links.extend(links)
            if not found and not links:
                plan.empty_folders.append(path)
            sources.extend(found)
        else:
            sources.append(path)
    seen: set[str] = set()
    for source in sources:
        key = source if source == STDIN else os.path.realpath(source)
        if key not in seen:
            seen.add(key)
            plan.jobs.append(Job(source, None))
    return plan


# Workbooks of every kind a CSV could be written over by mistake.
WORKBOOK_NAMES = (*EXTENSIONS, ".xls", ".xlsb", ".ods")
# What a ZIP archive (a local header, or the end record of an empty one) or
# an OLE compound file (.xls, encrypted workbooks) starts with.
_WORKBOOK_STARTS = (b"PK\x03\x04", b"PK\x05\x06", bytes.fromhex("D0CF11E0A1B11AE1"))


def workbook_at(output: str) -> str | None:
    """What makes the existing file `output` a workbook, or None when it is
    none (or nothing is there, or it is a device, FIFO or socket)."""
    try:
        if not stat.S_ISREG(os.stat(output).st_mode):
            return None
        # Without waiting, should a FIFO have been put there meanwhile.
        descriptor = os.open(output, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
        try:
            start = os.read(descriptor, 8) if stat.S_ISREG(os.fstat(descriptor).st_mode) else b""
        finally:
            os.close(descriptor)
    except OSError:
        return None
    if start.startswith(_WORKBOOK_STARTS[:2]):
        return "a ZIP archive"
    if start.startswith(_WORKBOOK_STARTS[2]):
        return "an OLE compound file"
    if output.lower().endswith(WORKBOOK_NAMES):
        return "named as one"
    return None


def make_plan(inputs: Sequence[str], output: str | None, all_sheets: bool) -> Plan:
    """Raises UsageError for a command line that cannot be carried out."""
    to_stdout = output is None or output == "-"
    batch = len(inputs) > 1 or any(os.path.isdir(path) for path in inputs)

    if all_sheets and not to_stdout:
        assert output is not None
        if os.path.exists(output) and not os.path.isdir(output):
            raise UsageError(
                f"-o {shown(output)}: not a folder, but --all-sheets writes one file per sheet into a folder"
            )
        if output.lower().endswith(".csv") and not names_folder(output):
            raise UsageError(
                f"-o {shown(output)}: --all-sheets writes one file per sheet into a folder; "
                f"name a folder (-o {shown(output[:-4]) or 'csv'}/), or leave -o out for standard output"
            )
    if not batch:
        source = inputs[0]
        if to_stdout:
            return Plan([Job(source, None)], False, None)
        assert output is not None
        if all_sheets:
            return Plan([Job(source, Path(output))], False, Path(output))
        if names_folder(output):
            folder = Path(output)
            return Plan([Job(source, folder / (stem(source) + ".csv"))], False, folder)
        return Plan([Job(source, Path(output))], False, None)

    if to_stdout:
        what = "--all-sheets with several inputs or a folder" if all_sheets else "several inputs or a folder"
        raise UsageError(f"{what} need an output folder: -o DIR")
    assert output is not None
    if os.path.exists(output) and not os.path.isdir(output):
        raise UsageError(f"-o {shown(output)}: not a folder, but several inputs or a folder were given")
    folder = Path(output)

    plan = expand(inputs)
    plan.output_folder = folder
    unique = [job.source for job in plan.jobs]
    plan.jobs = []
    if all_sheets:
        # Sheet files are named per workbook as each is opened (SheetNames).
        plan.jobs = [Job(source, folder) for source in unique]
        return plan
    claimants: dict[Path, list[str]] = {}
    for source in unique:
        claimants.setdefault(folder / (stem(source) + ".csv"), []).append(source)
    for source in unique:
        target = folder / (stem(source) + ".csv")
        others = [other for other in claimants[target] if other != source]
        refused = None
        if others:
            refused = f"{target} would also be written by {', '.join(others)}; none of them is converted"
        plan.jobs.append(Job(source, target, refused))
    return plan


_UNSAFE = {code: "_" for code in [*range(0x20), 0x7F, *range(0x80, 0xA0), ord("/"), ord("\\")]}


def safe_name(text: str) -> str:
    """A file name part from a sheet name: no separators, control or format
    characters (a bidi override, U+202E, turns the rest of a name around on
    screen) or leading dots, never empty."""
    safe = text.translate(_UNSAFE)
    if not safe.isprintable():
        safe = "".join("_" if unicodedata.category(char) in UNSHOWN else char for char in safe)
    if safe.startswith("."):
        safe = "_" + safe[1:]
    return safe or "_"


# The longest file name Linux file systems take (NAME_MAX), in bytes.
NAME_MAX = 255
_EXTENSION = ".csv"
# Room kept for the -N that a colliding name gets.
_SUFFIX_ROOM = 8
# What is kept of a sheet's part of a shortened name, at the least.
_SHEET_ROOM = 64


def _encoded_length(text: str) -> int:
    return len(text.encode("utf-8", "surrogateescape"))


def _cut(text: str, limit: int) -> str:
    """The longest start of `text` of at most `limit` bytes, whole characters."""
    kept = 0
    for index, char in enumerate(text):
        kept += _encoded_length(char)
        if kept > limit:
            return text[:index]
    return text


def _base(stem_text: str, name: str) -> str:
    """STEM.SHEET, shortened to fit a file name with a suffix and .csv: the
    sheet's part cut and followed by '~' and the start of the SHA-256 of the
    sheet's name, which tells which sheet it holds and keeps two long names
    with the same start apart; the stem is cut only when it leaves too
    little room for the sheet's part."""
    safe = safe_name(name)
    room = NAME_MAX - len(_EXTENSION) - _SUFFIX_ROOM
    if _encoded_length(stem_text) + 1 + _encoded_length(safe) <= room:
        return f"{stem_text}.{safe}"
    tag = "~" + hashlib.sha256(name.encode("utf-8", "surrogatepass")).hexdigest()[:12]
    stem_room = max(room - 1 - _SHEET_ROOM, room - 1 - len(tag) - _encoded_length(safe))
    stem_text = _cut(stem_text, stem_room)
    sheet_room = room - 1 - len(tag) - _encoded_length(stem_text)
    return f"{stem_text}.{_cut(safe, sheet_room)}{tag}"


class SheetNames:
    """File names for sheets, unique across one run, ignoring case. Each name
    costs O(1) on average, however many sheets share a name: the next free
    suffix of each base is remembered, not searched for from -2 again."""

    def __init__(self) -> None:
        self.taken: set[str] = set()
        self.next_suffix: dict[str, int] = {}

    def claim(self, base: str) -> str:
        key = base.lower()
        if key not in self.taken:
            self.taken.add(key)
            return base
        number = self.next_suffix.get(key, 2)
        while f"{key}-{number}" in self.taken:
            number += 1
        self.next_suffix[key] = number + 1
        candidate = f"{base}-{number}"
        self.taken.add(candidate.lower())
        return candidate


def sheet_targets(stem_text: str, names: Sequence[str], taken: SheetNames | None = None) -> list[str]:
    """NAME.SHEET.csv for each sheet, at most NAME_MAX bytes; names made
    equal by making them safe or shortening them, or equal but for case, get
    a suffix (-2, -3, ...). `taken` holds the names other workbooks of the
    run already use, and gains these."""
    taken = SheetNames() if taken is None else taken
    return [taken.claim(_base(stem_text, name)) + _EXTENSION for name in names]

"""The benchmark's workbooks: generated on first use and cached in bench/cache.

Three writers are measured, because converters meet their layouts in the wild:
XlsxWriter (a), this module's own fast writer (b, c and the small warm-up
book) and LibreOffice (d, a re-save of a's file). The same seeded rows feed
every writer, so a and d hold the same values.
"""

from __future__ import annotations

import datetime as dt
import os
import random
import subprocess
import tempfile
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterator, NamedTuple

# Goes into every cached file name: bump it whenever the generated values or
# layout change, so that stale workbooks are never measured.
GENERATOR_VERSION = 1

EXCEL_EPOCH = dt.datetime(1899, 12, 30)


class Formula(NamedTuple):
    text: str  # without the leading "="
    value: float | str


# ---------------------------------------------------------------------------
# Values


CATEGORIES = ["alpha", "beta", "gamma", "delta", "open", "closed", "pending", "n/a", "yes", "no", "A-1", "B-2"]
CITIES = ["Zürich", "São Paulo", "Kraków", "Москва", "東京", "Reykjavík", "Montréal", "İstanbul", "Αθήνα", "Malmö"]
SURNAMES = ["Müller", "O'Brien", "Nguyễn", "García", "Øster", "Smith", "Dvořák", "Łukasz", "李", "Ñúñez"]
WORDS = ["apples", "pears", "résumé", "naïve", "smörgåsbord", "fish", "chips", "crème brûlée", "tea", "Straße"]
LONG_WORDS = (
    "the of and to in is that for it as with was on be by at this are from or have an they which one you "
    "were all we her she there been if more when will would who so no data value report total net gross "
    "café naïve façade résumé Ångström Øresund Łódź Ærøskøbing smörgåsbord jalapeño piñata über straße "
    "Москва данные отчёт 東京 データ 報告 北京 数据 서울 데이터 Αθήνα δεδομένα עברית العربية हिन्दी ✓ € £ ¥ — … "
    "R&D AT&T Q&A <tag> a<b b>c x>=y \"quoted\" 'single' 5\" 3' 50% $10 #1 @home (note) [ref] {set} a,b c;d "
    "emoji🙂 ok👍 🚀launch"
).split(" ")


def _unique(rng: random.Random, r: int, row: list) -> str:
    return f'{rng.choice(SURNAMES)}, "{rng.choice(WORDS)}" & {rng.choice(CITIES)} №{r}'


def _sentence(rng: random.Random, r: int, row: list) -> str:
    return f'Row {r}: "{rng.choice(WORDS)} & {rng.choice(WORDS)}", said {rng.choice(SURNAMES)} – {rng.randrange(10**6)}.'


def _date(rng: random.Random, r: int, row: list) -> dt.date:
    return dt.date(2000, 1, 1) + dt.timedelta(days=rng.randrange(10000))


def _datetime(rng: random.Random, r: int, row: list) -> dt.datetime:
    return dt.datetime(2020, 1, 1) + dt.timedelta(seconds=rng.randrange(5 * 365 * 86400))


def _sci(rng: random.Random, r: int, row: list) -> float:
    return rng.choice((1.0, -1.0)) * 10 ** rng.uniform(-8, 15)


def _long_text(rng: random.Random, r: int, row: list) -> str:
    words = rng.choices(LONG_WORDS, k=rng.randint(8, 45))
    if rng.random() < 0.1:
        words.insert(rng.randrange(len(words)), "\n")
    # Both ends sometimes carry spaces, which need xml:space="preserve".
    lead = " " if rng.random() < 0.05 else ""
    return f"{lead}{' '.join(words)} #{r}.{len(row)}"


def _sometimes(share_empty: float, make: Callable) -> Callable:
    def generate(rng: random.Random, r: int, row: list):
        return None if rng.random() < share_empty else make(rng, r, row)
    return generate


# Column kinds: header text and a generator of one cell from (rng, sheet row
# number, the row's cells so far). None is an empty cell.
KINDS: dict[str, tuple[str, Callable]] = {
    "id": ("id", lambda rng, r, row: r - 1),
    "int": ("int", lambda rng, r, row: rng.randint(-1_000_000, 1_000_000)),
    "float": ("float", lambda rng, r, row: rng.gauss(0.0, 1000.0)),
    "category": ("category", lambda rng, r, row: rng.choice(CATEGORIES)),
    "unique": ("name, \"quoted\" & more", _unique),
    "bool": ("flag", lambda rng, r, row: rng.random() < 0.5),
    "date": ("date", _date),
    # Column B holds "int" in every layout that has a formula.
    "formula": ("B*2", lambda rng, r, row: Formula(f"B{r}*2", row[1] * 2)),
    "price": ("price", lambda rng, r, row: round(rng.uniform(0, 10000), 2)),
    "sparse_int": ("sparse int", _sometimes(0.7, lambda rng, r, row: rng.randint(0, 999))),
    "city": ("city", lambda rng, r, row: rng.choice(CITIES)),
    "datetime": ("timestamp", _datetime),
    "big_int": ("big int", lambda rng, r, row: rng.randrange(10**12)),
    "sci": ("scientific", _sci),
    "code": ("code", lambda rng, r, row: f"SKU-{r:08d}"),
    # Column D holds "category" in every layout that has this formula.
    "formula_text": ("D&-x", lambda rng, r, row: Formula(f'D{r}&"-x"', row[3] + "-x")),
    "sparse_bool": ("sparse flag", _sometimes(0.6, lambda rng, r, row: rng.random() < 0.5)),
    "percent": ("share", lambda rng, r, row: rng.random()),
    "sparse_category": ("sparse category", _sometimes(0.5, lambda rng, r, row: rng.choice(CATEGORIES))),
    "sentence": ("sentence", _sentence),
    "long_text": ("text", _long_text),
}

MIXED_20 = [
    "id", "int", "float", "category", "unique", "bool", "date", "formula", "price", "sparse_int",
    "city", "datetime", "big_int", "sci", "code", "formula_text", "sparse_bool", "percent",
    "sparse_category", "sentence",
]
MIXED_10 = [
    "id", "int", "float", "category", "unique", "bool", "date", "formula", "sparse_int", "sparse_category",
]
TEXT_10 = ["long_text"] * 10


def rows(layout: list[str], data_rows: int, seed: int) -> Iterator[list]:
    """The header row, then `data_rows` rows of values (sheet rows 2, 3, ...)."""
    yield [KINDS[kind][0] for kind in layout]
    rng = random.Random(seed)
    generators = [KINDS[kind][1] for kind in layout]
    for r in range(2, data_rows + 2):
        row: list = []
        for generate in generators:
            row.append(generate(rng, r, row))
        yield row


def column_letter(index: int) -> str:
    letters = ""
    index += 1
    while index:
        index, rest = divmod(index - 1, 26)
        letters = chr(65 + rest) + letters
    return letters


# ---------------------------------------------------------------------------
# Writer (a): XlsxWriter


def write_with_xlsxwriter(path: Path, layout: list[str], data_rows: int, seed: int) -> None:
    import xlsxwriter

    book = xlsxwriter.Workbook(str(path))
    sheet = book.add_worksheet("data")
    date_format = book.add_format({"num_format": "yyyy-mm-dd"})
    datetime_format = book.add_format({"num_format": "yyyy-mm-dd hh:mm:ss"})
    for r0, row in enumerate(rows(layout, data_rows, seed)):
        for c, value in enumerate(row):
            if value is None:
                continue
            if isinstance(value, bool):
                sheet.write_boolean(r0, c, value)
            elif isinstance(value, (int, float)):
                sheet.write_number(r0, c, value)
            elif isinstance(value, str):
                sheet.write_string(r0, c, value)
            elif isinstance(value, dt.datetime):
                sheet.write_datetime(r0, c, value, datetime_format)
            elif isinstance(value, dt.date):
                sheet.write_datetime(r0, c, value, date_format)
            elif isinstance(value, Formula):
                sheet.write_formula(r0, c, "=" + value.text, None, value.value)
    book.close()


# ---------------------------------------------------------------------------
# Writers (b), (c): this module's own, XML written directly


MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
DOC_TYPE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
XML_DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'

CONTENT_TYPES = XML_DECL + (
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/xl/workbook.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
    '<Override PartName="/xl/worksheets/sheet1.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
    '<Override PartName="/xl/styles.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
    '<Override PartName="/xl/sharedStrings.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
    "</Types>"
)
ROOT_RELS = XML_DECL + (
    f'<Relationships xmlns="{PKG_REL_NS}">'
    f'<Relationship Id="rId1" Type="{DOC_TYPE}/officeDocument" Target="xl/workbook.xml"/>'
    "</Relationships>"
)
WORKBOOK = XML_DECL + (
    f'<workbook xmlns="{MAIN_NS}" xmlns:r="{REL_NS}">'
    '<sheets><sheet name="data" sheetId="1" r:id="rId1"/></sheets>'
    "</workbook>"
)
WORKBOOK_RELS = XML_DECL + (
    f'<Relationships xmlns="{PKG_REL_NS}">'
    f'<Relationship Id="rId1" Type="{DOC_TYPE}/worksheet" Target="worksheets/sheet1.xml"/>'
    f'<Relationship Id="rId2" Type="{DOC_TYPE}/styles" Target="styles.xml"/>'
    f'<Relationship Id="rId3" Type="{DOC_TYPE}/sharedStrings" Target="sharedStrings.xml"/>'
    "</Relationships>"
)
# Style 1 formats dates, style 2 date-times: without them every reader would
# see the serial numbers as plain numbers.
STYLES = XML_DECL + (
    f'<styleSheet xmlns="{MAIN_NS}">'
    '<numFmts count="2"><numFmt numFmtId="164" formatCode="yyyy\\-mm\\-dd"/>'
    '<numFmt numFmtId="165" formatCode="yyyy\\-mm\\-dd\\ hh:mm:ss"/></numFmts>'
    '<fonts count="1"><font><sz val="11"/><name val="Calibri"/><family val="2"/></font></fonts>'
    '<fills count="2"><fill><patternFill patternType="none"/></fill>'
    '<fill><patternFill patternType="gray125"/></fill></fills>'
    '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
    '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
    '<cellXfs count="3"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>'
    '<xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>'
    '<xf numFmtId="165" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs>'
    '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>'
    "</styleSheet>"
)

_ESCAPES = str.maketrans({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;"})


def xml_text(text: str) -> str:
    return text.translate(_ESCAPES)


def _t_element(text: str) -> str:
    if text != text.strip():
        return f'<t xml:space="preserve">{xml_text(text)}</t>'
    return f"<t>{xml_text(text)}</t>"


def _serial(value: dt.date) -> str:
    if isinstance(value, dt.datetime):
        return repr((value - EXCEL_EPOCH).total_seconds() / 86400.0)
    return str((value - EXCEL_EPOCH.date()).days)


class _SharedStrings:
    def __init__(self) -> None:
        self.index: dict[str, int] = {}
        self.count = 0

    def __call__(self, text: str) -> int:
        self.count += 1
        found = self.index.get(text)
        if found is None:
            found = self.index[text] = len(self.index)
        return found

    def xml_chunks(self) -> Iterator[str]:
        yield XML_DECL + f'<sst xmlns="{MAIN_NS}" count="{self.count}" uniqueCount="{len(self.index)}">'
        batch: list[str] = []
        for text in self.index:  # dicts keep insertion order, which is index order
            batch.append(f"<si>{_t_element(text)}</si>")
            if len(batch) >= 4096:
                yield "".join(batch)
                batch.clear()
        batch.append("</sst>")
        yield "".join(batch)


def _cell(ref: str, value, strings: _SharedStrings) -> str:
    if value is None:
        return ""
    if isinstance(value, bool):
        return f'<c r="{ref}" t="b"><v>{int(value)}</v></c>'
    if isinstance(value, int):
        return f'<c r="{ref}"><v>{value}</v></c>'
    if isinstance(value, float):
        return f'<c r="{ref}"><v>{value!r}</v></c>'
    if isinstance(value, str):
        return f'<c r="{ref}" t="s"><v>{strings(value)}</v></c>'
    if isinstance(value, dt.datetime):
        return f'<c r="{ref}" s="2"><v>{_serial(value)}</v></c>'
    if isinstance(value, dt.date):
        return f'<c r="{ref}" s="1"><v>{_serial(value)}</v></c>'
    if isinstance(value, Formula):
        if isinstance(value.value, str):
            return f'<c r="{ref}" t="str"><f>{xml_text(value.text)}</f><v>{xml_text(value.value)}</v></c>'
        return f'<c r="{ref}"><f>{xml_text(value.text)}</f><v>{value.value!r}</v></c>'
    raise TypeError(f"no cell for {value!r}")


def write_own(path: Path, layout: list[str], data_rows: int, seed: int) -> None:
    letters = [column_letter(c) for c in range(len(layout))]
    strings = _SharedStrings()
    last = f"{letters[-1]}{data_rows + 1}"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("[Content_Types].xml", CONTENT_TYPES)
        archive.writestr("_rels/.rels", ROOT_RELS)
        archive.writestr("xl/workbook.xml", WORKBOOK)
        archive.writestr("xl/_rels/workbook.xml.rels", WORKBOOK_RELS)
        archive.writestr("xl/styles.xml", STYLES)
        with archive.open("xl/worksheets/sheet1.xml", "w") as member:
            member.write((
                XML_DECL + f'<worksheet xmlns="{MAIN_NS}" xmlns:r="{REL_NS}">'
                f'<dimension ref="A1:{last}"/><sheetData>'
            ).encode())
            spans = f"1:{len(layout)}"
            batch: list[str] = []
            for r, row in enumerate(rows(layout, data_rows, seed), start=1):
                cells = "".join(_cell(f"{letters[c]}{r}", value, strings) for c, value in enumerate(row))
                batch.append(f'<row r="{r}" spans="{spans}">{cells}</row>')
                if len(batch) >= 2048:
                    member.write("".join(batch).encode())
                    batch.clear()
            batch.append("</sheetData></worksheet>")
            member.write("".join(batch).encode())
        with archive.open("xl/sharedStrings.xml", "w") as member:
            for chunk in strings.xml_chunks():
                member.write(chunk.encode())


# ---------------------------------------------------------------------------
# Writer (d): LibreOffice re-saving a's file


def resave_with_libreoffice(source: Path, path: Path, soffice: str, profile_arg: str, env: dict) -> None:
    with tempfile.TemporaryDirectory(dir=path.parent) as outdir:
        done = subprocess.run(
            [soffice, "--headless", "--norestore", profile_arg,
             "--convert-to", "xlsx:Calc MS Excel 2007 XML", "--outdir", outdir, str(source)],
            capture_output=True, text=True, env=env,
        )
        produced = Path(outdir) / (source.stem + ".xlsx")
        if done.returncode != 0 or not produced.exists():
            raise RuntimeError(f"LibreOffice did not save {source.name}: {done.stdout}{done.stderr}".strip())
        os.replace(produced, path)


# ---------------------------------------------------------------------------
# The set


@dataclass
class Workbook:
    key: str
    name: str
    title: str
    data_rows: int
    layout: list[str]
    writer: str  # "xlsxwriter", "own" or "libreoffice"
    seed: int
    cache: Path
    # Rows of the smaller copy that the slowest peers read instead (their time
    # is scaled up by data_rows / subset_rows); 0 for none.
    subset_rows: int = 0

    @property
    def columns(self) -> int:
        return len(self.layout)

    @property
    def path(self) -> Path:
        return self.cache / self._file_name(self.data_rows)

    @property
    def subset_path(self) -> Path:
        return self.cache / self._file_name(self.subset_rows)

    def _file_name(self, data_rows: int) -> str:
        return f"{self.key}-{self.name}-{data_rows}x{self.columns}-v{GENERATOR_VERSION}.xlsx"

    def ensure(self, source: "Workbook | None" = None, soffice: str | None = None,
               profile_arg: str = "", env: dict | None = None, say=print) -> None:
        targets = [(self.path, self.data_rows)]
        if self.subset_rows:
            targets.append((self.subset_path, self.subset_rows))
        for path, data_rows in targets:
            if path.exists():
                continue
            say(f"writing workbook {path.name} ({self.writer})")
            # Written under a temporary name: an interrupted run must not
            # leave a truncated file that the next run would take as cached.
            partial = path.with_name(path.name + ".partial.xlsx")
            partial.unlink(missing_ok=True)
            if self.writer == "xlsxwriter":
                write_with_xlsxwriter(partial, self.layout, data_rows, self.seed)
            elif self.writer == "own":
                write_own(partial, self.layout, data_rows, self.seed)
            elif self.writer == "libreoffice":
                if source is None or soffice is None:
                    raise RuntimeError("LibreOffice is needed to write this workbook")
                resave_with_libreoffice(source.path, partial, soffice, profile_arg, env or dict(os.environ))
            else:
                raise ValueError(self.writer)
            os.replace(partial, path)


def workbook_set(cache: Path, quick: bool) -> dict[str, Workbook]:
    scale = 20 if quick else 1
    return {
        "a": Workbook("a", "xlsxwriter", "XlsxWriter, mixed types", 200_000 // scale, MIXED_20, "xlsxwriter", 1, cache),
        "b": Workbook("b", "large", "large, own writer", 1_000_000 // scale, MIXED_10, "own", 2, cache,
                      subset_rows=200_000 // scale),
        "c": Workbook("c", "text", "text-heavy, own writer", 100_000 // scale, TEXT_10, "own", 3, cache),
        "d": Workbook("d", "libreoffice", "LibreOffice re-save of a", 200_000 // scale, MIXED_20, "libreoffice", 1,
                      cache),
    }


def warmup_workbook(cache: Path) -> Workbook:
    return Workbook("w", "warmup", "warm-up", 100, MIXED_20, "own", 4, cache)


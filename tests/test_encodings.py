"""Worksheets and shared strings in encodings other than UTF-8.

XML finds a part's encoding from its first bytes (a byte order mark, "<" in
UTF-16 either way) or its declaration. UTF-16, ISO-8859-1, US-ASCII and
windows-1252 are transcoded natively as the worksheet streams, in windows
down to a byte; any other encoding is refused by the raw module and decoded
with Python's codecs by the package. The CSV is UTF-8 either way.
"""

from __future__ import annotations

import zipfile
from collections.abc import Callable

import pytest

import _sheetmill
import _sheetmill_testing as core
import sheetmill
from sheetmill import _native
from workbooks import MAIN_NS, workbook_bytes, write_workbook

DECLARATION = '<?xml version="1.0" encoding="{}" standalone="yes"?>\n'


def sheet_text(inline: str) -> str:
    return (
        f'<worksheet xmlns="{MAIN_NS}"><sheetData>'
        '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c>'
        f'<c r="C1" t="inlineStr"><is><t>{inline}</t></is></c></row>'
        '<row r="2"><c r="A2"><v>1.5</v></c><c r="B2" t="s"><v>2</v></c></row>'
        "</sheetData></worksheet>"
    )


def strings_text(items: tuple[str, str, str]) -> str:
    body = "".join(f"<si><t>{item}</t></si>" for item in items)
    return f'<sst xmlns="{MAIN_NS}" count="3" uniqueCount="3">{body}</sst>'


def part(text: str, codec: str, declared: str | None, bom: bytes = b"", errors: str = "strict") -> bytes:
    prolog = DECLARATION.format(declared) if declared is not None else ""
    return bom + (prolog + text).encode(codec, errors)


Encode = Callable[[str], bytes]

# (label, how a part is written, inline text, shared-string items, the CSV)
CASES: list[tuple[str, Encode, str, tuple[str, str, str], str]] = [
    ("UTF-16 LE with a mark", lambda t: part(t, "utf-16-le", "UTF-16", b"\xff\xfe"),
     "中文 😀", ("café", "zwei", "𝄞 clef"), "café,zwei,中文 😀\n1.5,𝄞 clef\n"),
    ("UTF-16 BE with a mark", lambda t: part(t, "utf-16-be", "UTF-16", b"\xfe\xff"),
     "中文 😀", ("café", "zwei", "𝄞 clef"), "café,zwei,中文 😀\n1.5,𝄞 clef\n"),
    ("UTF-16 LE declared, no mark", lambda t: part(t, "utf-16-le", "UTF-16"),
     "Ωmega, \"q\"", ("a", "b", "c"), 'a,b,"Ωmega, ""q"""\n1.5,c\n'),
    ("UTF-16 BE declared, no mark", lambda t: part(t, "utf-16-be", "utf-16"),
     "Ωmega", ("a", "b", "c"), "a,b,Ωmega\n1.5,c\n"),
    ("UTF-16 LE, no mark or declaration", lambda t: part(t, "utf-16-le", None),
     "ü", ("a", "b", "c"), "a,b,ü\n1.5,c\n"),
    ("UTF-16 LE with an odd trailing byte", lambda t: part(t, "utf-16-le", "UTF-16", b"\xff\xfe") + b"\x00",
     "x", ("a", "b", "c"), "a,b,x\n1.5,c\n"),
    ("UTF-16 LE with unpaired surrogates", lambda t: part(t, "utf-16-le", "UTF-16", b"\xff\xfe", "surrogatepass"),
     "a\ud800b\udc00c", ("\udbff", "x\ud83d", "ok"), "\ufffd,x\ufffd,a\ufffdb\ufffdc\n1.5,ok\n"),
    ("UTF-8 with a mark", lambda t: part(t, "utf-8", "UTF-8", b"\xef\xbb\xbf"),
     "é", ("a", "b", "c"), "a,b,é\n1.5,c\n"),
    ("ISO-8859-1", lambda t: part(t, "latin-1", "ISO-8859-1"),
     "naïve ÿ", ("café", "ß", "¼"), "café,ß,naïve ÿ\n1.5,¼\n"),
    ("latin1, lower case", lambda t: part(t, "latin-1", "latin1"),
     "é", ("a", "b", "c"), "a,b,é\n1.5,c\n"),
    ("windows-1252", lambda t: part(t, "cp1252", "windows-1252"),
     "€ – ‘x’", ("café", "Ÿ", "™"), "café,Ÿ,€ – ‘x’\n1.5,™\n"),
    ("US-ASCII with a byte above 0x7F", lambda t: part(t, "latin-1", "US-ASCII"),
     "caf\xe9", ("a", "b", "c"), "a,b,caf\ufffd\n1.5,c\n"),
]

# Declared encodings the raw module refuses: (label, part, name, the CSV the package makes or None)
FOREIGN: list[tuple[str, Encode, str, str | None]] = [
    ("Shift_JIS", lambda t: part(t, "shift_jis", "Shift_JIS"), "Shift_JIS", "日本,語,テスト\n1.5,カナ\n"),
    ("UTF-32 with a mark", lambda t: part(t, "utf-32", "UTF-32"), "UTF-32", "日本,語,テスト\n1.5,カナ\n"),
    ("an unknown name", lambda t: part(t, "utf-8", "x-no-such-thing"), "x-no-such-thing", None),
    ("a codec that is not a text encoding", lambda t: part(t, "utf-8", "base64"), "base64", None),
]
FOREIGN_TEXT = ("テスト", ("日本", "語", "カナ"))


def native_windows(archive: bytes) -> list[bytes]:
    """The raw conversion of `archive` on windows from one byte up, on one
    and on three threads."""
    return [
        core.convert_stream(archive, workers=workers, window=window)
        for window in (1, 2, 3, 5, 8, 13, 64, 0)
        for workers in (1, 3)
    ]


@pytest.mark.parametrize("compression", [zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED], ids=["deflated", "stored"])
@pytest.mark.parametrize(("label", "encode", "inline", "items", "csv"), CASES, ids=[c[0] for c in CASES])
def test_transcoded_parts(tmp_path, label, encode, inline, items, csv, compression):
    archive = workbook_bytes(encode(sheet_text(inline)), encode(strings_text(items)), compression)
    expected = csv.encode()
    assert set(native_windows(archive)) == {expected}
    path = tmp_path / "book.xlsx"
    path.write_bytes(archive)
    assert _sheetmill.convert(path) == expected
    assert sheetmill.convert(path, layout="cells", dates="serial") == expected
    for window in (1, 4, 0):
        got = _native.convert(archive, "xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", None, False, None, None,
                              2, window)
        assert got == expected, window


def test_a_surrogate_pair_split_at_every_window_boundary():
    # Astral characters at every offset, so that windows of 1 to 9 bytes cut
    # each pair between every two of its four bytes.
    text = "".join("😀" * k + "x" for k in range(1, 9))
    sheet = part(sheet_text(text), "utf-16-le", "UTF-16", b"\xff\xfe")
    archive = workbook_bytes(sheet, part(strings_text(("a", "b", "c")), "utf-16-be", "UTF-16", b"\xfe\xff"))
    expected = f"a,b,{text}\n1.5,c\n".encode()
    for window in range(1, 10):
        for workers in (1, 2):
            assert core.convert_stream(archive, workers=workers, window=window) == expected, window


def test_a_long_utf16_sheet_equals_its_utf8_twin():
    rows = "".join(
        f'<row r="{i}"><c r="A{i}"><v>{i}</v></c><c r="B{i}" t="inlineStr"><is><t>ç{i}😀</t></is></c>'
        f'<c r="C{i}" t="s"><v>{i % 3}</v></c></row>'
        for i in range(1, 3000)
    )
    text = f'<worksheet xmlns="{MAIN_NS}"><sheetData>{rows}</sheetData></worksheet>'
    items = ("α", "β", "γ")
    utf8 = workbook_bytes(part(text, "utf-8", "UTF-8"), part(strings_text(items), "utf-8", "UTF-8"))
    utf16 = workbook_bytes(part(text, "utf-16-be", "UTF-16", b"\xfe\xff"),
                           part(strings_text(items), "utf-16-le", "UTF-16", b"\xff\xfe"))
    expected = core.convert_stream(utf8)
    assert expected.count(b"\n") == 2999
    for window in (97, 4096, 0):
        for workers in (1, 3):
            assert core.convert_stream(utf16, workers=workers, window=window) == expected


@pytest.mark.parametrize("where", ["sheet", "strings"])
@pytest.mark.parametrize(("label", "encode", "name", "csv"), FOREIGN, ids=[c[0] for c in FOREIGN])
def test_other_declared_encodings(tmp_path, label, encode, name, csv, where):
    inline, items = FOREIGN_TEXT
    sheet = sheet_text(inline)
    strings = strings_text(items)
    if where == "sheet":
        archive = workbook_bytes(encode(sheet), part(strings, "utf-8", "UTF-8"))
        member = "xl/worksheets/sheet1.xml"
    else:
        archive = workbook_bytes(part(sheet, "utf-8", "UTF-8"), encode(strings))
        member = "xl/sharedStrings.xml"
    path = tmp_path / "book.xlsx"
    path.write_bytes(archive)
    basename = member.rsplit("/", 1)[1]
    with pytest.raises(RuntimeError, match=f"^{basename} declares an encoding that is not read$"):
        _sheetmill.convert(path)
    with pytest.raises(_native.EncodingError) as raised:
        _native.convert(archive, "xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", None, False, None, None)
    assert raised.value.args == (member, name)
    if csv is None:
        with pytest.raises(sheetmill.WorkbookError) as refused:
            sheetmill.convert(path, layout="cells", dates="serial")
        assert str(refused.value) == f"{path}: {member} declares the encoding {name!r}, which is not read"
    else:
        assert sheetmill.convert(path, layout="cells", dates="serial") == csv.encode()
        assert sheetmill.convert(archive, layout="cells", dates="serial") == csv.encode()
        out = tmp_path / "out.csv"
        sheetmill.convert_to(path, out, layout="cells", dates="serial")
        assert out.read_bytes() == csv.encode()


def test_both_parts_in_foreign_encodings(tmp_path):
    inline, items = FOREIGN_TEXT
    archive = workbook_bytes(part(sheet_text(inline), "shift_jis", "Shift_JIS"),
                             part(strings_text(items), "euc_jp", "EUC-JP"))
    assert sheetmill.convert(archive, layout="cells", dates="serial") == "日本,語,テスト\n1.5,カナ\n".encode()
    assert sheetmill.convert(archive, dates="serial") == "日本,語,テスト\n1.5,カナ,\n".encode()


def test_a_utf16_worksheet_is_a_worksheet():
    # Its root element is found once it is transcoded, also when the
    # package requires one.
    archive = workbook_bytes(part(sheet_text("x"), "utf-16-le", "UTF-16", b"\xff\xfe"),
                             part(strings_text(("a", "b", "c")), "utf-8", "UTF-8"))
    assert core.convert_stream(archive, require_sheet_root=True, window=3) == b"a,b,x\n1.5,c\n"
    assert sheetmill.convert(archive, dates="serial") == b"a,b,x\n1.5,c,\n"


def test_a_foreign_part_is_bounded(monkeypatch):
    # Decoded whole in Python, so its size is checked before it is inflated.
    from sheetmill import _limits

    monkeypatch.setattr(_limits, "TRANSCODED_PART_BYTES", 100)
    inline, items = FOREIGN_TEXT
    archive = workbook_bytes(part(sheet_text(inline), "shift_jis", "Shift_JIS"), part(strings_text(items), "utf-8", "UTF-8"))
    with pytest.raises(sheetmill.LimitExceeded, match=r"^workbook: xl/worksheets/sheet1.xml is larger than 100 bytes"):
        sheetmill.convert(archive)

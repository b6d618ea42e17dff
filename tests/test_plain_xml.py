"""The native reader of plain metadata XML (sheetmill._native.plain_elements)
against expat, the reader it stands in for: whatever it accepts, expat
accepts too and reports the same elements; what it does not follow it
refuses (None), so that expat parses it and words the error."""

from __future__ import annotations

import io
import random
import re
import zipfile
from array import array
from typing import Any

import openpyxl
import pytest
import xlsxwriter

from sheetmill import WorkbookError, _limits, _native
from sheetmill._workbook import BUILTIN_DATE_KINDS, Budget, _parse, _parse_expat, date_kinds

Found = list[tuple[str, str, str, dict[str, str]]]
WANTED = ("Relationship", "sheet", "workbookPr", "numFmt", "xf", "a", "b")
BIG = 1 << 40
# What the relationships reader takes of each Relationship, a namespaced
# look-alike among them.
KEYS = ("Id", "Type", "Target", "TargetMode", "http://schemas.openxmlformats.org/officeDocument/2006/relationships id")


def native(data: bytes, *, run: int = BIG, elements: int = BIG, depth: int = BIG) -> Found | None:
    return _native.plain_elements(data, WANTED, run, elements, depth)


def by_expat(data: bytes) -> Found | None:
    found: Found = []

    def start(namespace: str, local: str, parent: str, attributes: dict[str, str]) -> None:
        found.append((namespace, local, parent, dict(attributes)))

    try:
        ok = _parse_expat(data, "part", "book", Budget(60.0), frozenset(WANTED), start, lenient=True)
    except ValueError:
        return None
    return found if ok else None


R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"

# Documents the native reader reads, as expat does: namespaces in every form,
# references decoded, declarations and byte order marks.
READ = [
    # a default namespace, a prefixed one, and an attribute in it
    f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n<workbook xmlns="{MAIN}" xmlns:r="{R}">'
    f'<sheets><sheet name="A" sheetId="1" r:id="rId1"/></sheets></workbook>'.encode(),
    # a prefix for the main namespace, as the strict writers use
    f'<x:workbook xmlns:x="{MAIN}"><x:sheets><x:sheet name="B"/></x:sheets></x:workbook>'.encode(),
    # a redeclared default in a child, back in force after it closes
    b'<a xmlns="u1"><b xmlns="u2"><a/></b><a/><b xmlns=""/></a>',
    # a prefix rebound inside, then the outer binding again
    b'<p:a xmlns:p="u1"><p:b xmlns:p="u2"/><p:b/></p:a>',
    # xml:lang, bound without a declaration
    b'<a xml:lang="en" b="1"/>',
    # references of every kind in values, and in text
    b"<a v=\"&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#x1F600;\">x &amp; y &#10;</a>",
    # single quotes, spaces around '=', space before the end of tags
    b"<a  v = 'say \"hi\"' w='&#9;' ><b/ ></a >".replace(b"<b/ >", b"<b />"),
    # UTF-8 in values and text, after a byte order mark
    "\ufeff<?xml version='1.0' encoding='utf-8'?><a name=\"Übersicht — 表\">é</a>".encode(),
    # text with '>' and a lone ']'
    b"<a>1 > 0 ]</a>",
    # white space around the root
    b"\n\t<a/>\r\n ",
]

# Documents outside what it follows, well-formed or not: refused, to expat.
REFUSED = [
    b'<!DOCTYPE a [<!ENTITY e "x">]><a/>',  # a DOCTYPE
    b"<a><!-- note --></a>",  # a comment
    b"<?xml-stylesheet href='x'?><a/>",  # a processing instruction
    b"<a><![CDATA[x]]></a>",  # CDATA
    b'<?xml version="1.0" encoding="ISO-8859-1"?><a/>',  # another encoding
    b'<?xml version="1.1"?><a/>',  # another version
    b'<a v="x\ty"/>',  # raw white space in a value, which parsers normalise
    b'<a v="x\ny"/>',
    b"<p:a/>",  # an unbound prefix
    b'<a p:v="1"/>',
    b'<a xmlns:p=""/>',  # a prefix undeclared
    b'<a xmlns:xml="u"/>',  # the reserved prefix rebound
    b'<a xmlns="u v"/>',  # a namespace name holding expat's separator
    b'<a v="1" v="2"/>',  # a duplicate attribute
    b'<a xmlns:p="u" xmlns:q="u" p:v="1" q:v="2"/>',  # the same one by two prefixes
    b"<a><b></a></b>",  # mismatched tags
    b"<a/><b/>",  # two roots
    b"<a/>junk",  # text after the root
    b"<a>x</a",  # cut short
    b"",  # empty
    b"text<a/>",  # text before the root
    b"<a>\x01</a>",  # a control character
    b"<a>\xc3</a>",  # broken UTF-8
    b"<a>\xed\xa0\x80</a>",  # an encoded surrogate
    b"<a>\xc1\x81</a>",  # an overlong form
    b"<a>]]></a>",  # ']]>' in text
    b"<a>&nbsp;</a>",  # an entity no DTD defines
    b'<a v="&#0;"/>',  # a character XML forbids
    b'<a v="&#xD800;"/>',
    b'<a v="&#1114112;"/>',
    b'<a v="<"/>',  # '<' in a value
    b'<a v="1"w="2"/>',  # attributes not apart
    "<é/>".encode(),  # a name outside ASCII
    b"<a:b:c xmlns:a='u'/>",  # two colons
    b"<1a/>",  # a name starting with a digit
]


@pytest.mark.parametrize("data", READ)
def test_plain_documents_are_read_as_expat_reads_them(data: bytes) -> None:
    expected = by_expat(data)
    assert expected is not None
    assert native(data) == expected


@pytest.mark.parametrize("data", REFUSED)
def test_what_the_reader_does_not_follow_is_refused(data: bytes) -> None:
    assert native(data) is None


def test_attributes_in_their_order_with_namespaces_as_expat_names_them() -> None:
    data = f'<w xmlns="{MAIN}" xmlns:r="{R}"><sheets><sheet r:id="rId1" name="A" state="hidden"/></sheets></w>'
    assert native(data.encode()) == [(MAIN, "sheet", "sheets", {f"{R} id": "rId1", "name": "A", "state": "hidden"})]


@pytest.mark.parametrize(
    ("limit", "value", "text", "refused"),
    [
        # bytes from one '<' to the next: 9 here
        ("METADATA_RUN_BYTES", 9, b"<r><a v='1'/></r>", True),
        ("METADATA_RUN_BYTES", 10, b"<r><a v='1'/></r>", False),
        # ... and from the last '<' to the end: 6 here
        ("METADATA_RUN_BYTES", 6, b"<r><a/></r>   ", True),
        ("METADATA_RUN_BYTES", 7, b"<r><a/></r>   ", False),
        # elements: 3 here
        ("METADATA_ELEMENTS", 2, b"<a><a/><a/></a>", True),
        ("METADATA_ELEMENTS", 3, b"<a><a/><a/></a>", False),
        # depth: 3 here
        ("METADATA_DEPTH", 2, b"<a><a><a/></a></a>", True),
        ("METADATA_DEPTH", 3, b"<a><a><a/></a></a>", False),
    ],
)
def test_limits_refuse_where_the_expat_path_raises(
    limit: str, value: int, text: bytes, refused: bool, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(_limits, limit, value)
    expected = by_expat(text)
    assert (expected is None) == refused
    limits = {"run": _limits.METADATA_RUN_BYTES, "elements": _limits.METADATA_ELEMENTS, "depth": _limits.METADATA_DEPTH}
    assert native(text, **limits) == expected


def _parts_of(data: bytes) -> list[bytes]:
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return [
            archive.read(name)
            for name in archive.namelist()
            if name.endswith((".rels", "workbook.xml", "styles.xml"))
        ]


def _xlsxwriter_parts() -> list[bytes]:
    out = io.BytesIO()
    book = xlsxwriter.Workbook(out, {"in_memory": True})
    book.add_worksheet("Data").write_number(0, 0, 45000.5, book.add_format({"num_format": "yyyy-mm-dd hh:mm"}))
    book.add_worksheet("Ünïcode & <more>").write(0, 0, "x")
    book.close()
    return _parts_of(out.getvalue())


def _openpyxl_parts() -> list[bytes]:
    book = openpyxl.Workbook()
    book.active.title = "One"
    book.create_sheet("Two").sheet_state = "hidden"
    book.active.cell(1, 1).number_format = "0.00%"
    out = io.BytesIO()
    book.save(out)
    return _parts_of(out.getvalue())


WRITERS: list[Any] = [_xlsxwriter_parts, _openpyxl_parts]


@pytest.mark.parametrize("parts", WRITERS)
def test_what_writers_produce_is_read_natively(parts: Any) -> None:
    for data in parts():
        assert native(data) is not None, data[:200]
        assert native(data) == by_expat(data)


# Bytes that make or break XML structure, for the mutations below.
_ALPHABET = [b"<", b">", b"/", b"&", b";", b'"', b"'", b"=", b" ", b"\t", b":", b"x", b"#", b"!", b"?",
             b"]", b"-", b"\xc3", b"\xa9", b"&amp;", b"xmlns", b"xmlns:p=\"u\"", b"p:", b"&#x41;", b"\x00"]


def styles_of(found: Found) -> tuple[list[tuple[str | None, str | None]], tuple[str | None, ...], bytes]:
    """What plain_styles gives, from the elements plain_elements gives."""
    formats = [(a.get("numFmtId"), a.get("formatCode")) for _, local, parent, a in found
               if local == "numFmt" and parent == "numFmts"]
    ids = [a.get("numFmtId") for _, local, parent, a in found if local == "xf" and parent == "cellXfs"]
    distinct = tuple(dict.fromkeys(ids))
    width = "B" if len(distinct) <= 256 else "I"
    return formats, distinct, array(width, [distinct.index(fmt_id) for fmt_id in ids]).tobytes()


@pytest.mark.parametrize("seed", range(8))
def test_mutated_parts_are_refused_or_read_as_expat_reads_them(seed: int) -> None:
    rng = random.Random(seed)
    parts = _xlsxwriter_parts() + _openpyxl_parts()
    read = 0
    for _ in range(3000):
        data = bytearray(rng.choice(parts))
        for _ in range(rng.randrange(1, 4)):
            at = rng.randrange(len(data) + 1)
            action = rng.randrange(3)
            if action == 0:
                data[at:at] = rng.choice(_ALPHABET)
            elif action == 1:
                del data[at : at + rng.randrange(1, 8)]
            else:
                data[at : at + 1] = rng.choice(_ALPHABET)
        found = native(bytes(data))
        if found is not None:
            read += 1
            assert found == by_expat(bytes(data)), bytes(data)
        assert _native.plain_attributes(bytes(data), "Relationship", KEYS, BIG, BIG, BIG) == (
            None if found is None else [tuple(map(attributes.get, KEYS)) for _, local, _, attributes in found
                                        if local == "Relationship"]
        )
        assert _native.plain_styles(bytes(data), BIG, BIG, BIG) == (None if found is None else styles_of(found))
    # Most mutants that stay well-formed are read natively, not all refused.
    assert read > 50


def styles_read_natively(data: bytes) -> bytes | None | str:
    try:
        return date_kinds(data, "xl/styles.xml", "book", Budget(600.0))
    except WorkbookError as error:
        return str(error)


def styles_read_by_expat(data: bytes) -> bytes | None | str:
    # A comment is XML the native reader does not follow: expat reads it.
    commented = data.replace(b"<cellXfs", b"<!-- expat --><cellXfs", 1)
    assert _native.plain_styles(commented, BIG, BIG, BIG) is None
    return styles_read_natively(commented)


def xfs(*ids: str | None) -> str:
    return "".join("<xf/>" if fmt_id is None else f'<xf numFmtId="{fmt_id}"/>' for fmt_id in ids)


STYLES = f'<styleSheet xmlns="{MAIN}"><numFmts>{{formats}}</numFmts><cellXfs>{{cells}}</cellXfs></styleSheet>'

# Styles parts read compactly (each distinct format id once, an index per
# cell style), beside what expat reads of them, and the kinds expected.
STYLE_CASES: list[tuple[str, str, str, bytes | None | str]] = [
    ("built-in ids", "", xfs("0", "14", "22", "20", "46"), b"\x00\x01\x03\x02\x00"),
    ("no id is General", "", xfs(None, "14", None), b"\x00\x01\x00"),
    ("one id in two spellings", '<numFmt numFmtId="0164" formatCode="yyyy"/>', xfs("164", "0164", "+164"),
     b"\x01\x01\x01"),
    ("a later code for the same id wins", '<numFmt numFmtId="164" formatCode="0"/><numFmt numFmtId="164" formatCode="d"/>',
     xfs("164"), b"\x01"),
    ("a format without an id is format 0", '<numFmt formatCode="yyyy"/>', xfs("0", None), b"\x01\x01"),
    ("a format without a code is a number", '<numFmt numFmtId="14"/>', xfs("14"), None),
    ("no date at all", "", xfs("0", "1", "2"), None),
    ("an id that is no number", "", xfs("14", "x"), "^book: xl/styles.xml has a number format id that is not a number: 'x'$"),
    ("a negative id", "", xfs("-3"), "^book: xl/styles.xml has a negative number format id: -3$"),
    ("a format's id that is no number", '<numFmt numFmtId="y" formatCode="d"/>', xfs("14"),
     "^book: xl/styles.xml has a number format id that is not a number: 'y'$"),
    ("many cell styles, few ids", "", xfs(*(["14", "0", None] * 60_000)), b"\x01\x00\x00" * 60_000),
    ("more distinct ids than a list is built for", "", xfs(*[str(i) for i in range(140_000)], "14"),
     bytes(BUILTIN_DATE_KINDS.get(i, 0) for i in range(140_000)) + b"\x01"),
]


@pytest.mark.parametrize(("formats", "cells", "expected"), [case[1:] for case in STYLE_CASES],
                         ids=[case[0] for case in STYLE_CASES])
def test_styles_read_compactly_as_expat_reads_them(formats: str, cells: str, expected: bytes | None | str) -> None:
    data = STYLES.format(formats=formats, cells=cells).encode()
    got = styles_read_natively(data)
    assert got == styles_read_by_expat(data)
    if isinstance(expected, str):
        assert isinstance(got, str) and re.match(expected, got), got
    else:
        assert got == expected


@pytest.mark.parametrize("count", [1, 131_072, 131_073, 400_000])
def test_parts_of_many_wanted_elements(count: int) -> None:
    # Past 131,072 wanted elements the native reader leaves a part to expat
    # rather than build a Python object for each: the package reads the
    # same either way.
    rels = f'<Relationships xmlns="{R}">' + '<Relationship Id="r" Target="t"/>' * count + "</Relationships>"
    data = rels.encode()
    plain = native(data)
    assert (plain is None) == (count > 131_072)
    found: Found = []
    _parse(data, "part", "book", Budget(60.0), frozenset(WANTED), lambda *element: found.append(element))
    assert len(found) == count and found[-1] == (R, "Relationship", "Relationships", {"Id": "r", "Target": "t"})


# Encodings a part may declare, each with a text the mutations below break.
_ENCODED = [("UTF-16", "utf-16"), ("UTF-16BE", "utf-16-be"), ("UTF-32", "utf-32"), ("Shift_JIS", "shift_jis"),
            ("Big5", "big5"), ("UTF-7", "utf-7"), ("windows-1252", "cp1252"), ("x-unknown", "utf-8"),
            ("hex", "utf-8"), ("ISO-8859-1", "latin-1")]


@pytest.mark.parametrize("seed", range(4))
def test_mutated_parts_in_other_encodings_fail_only_as_workbook_errors(seed: int) -> None:
    rng = random.Random(seed)
    parts = [part.decode() for part in _xlsxwriter_parts() + _openpyxl_parts()]
    read = 0
    for _ in range(400):
        declared, codec = rng.choice(_ENCODED)
        text = re.sub(r"^<\?xml[^>]*\?>", f'<?xml version="1.0" encoding="{declared}"?>', rng.choice(parts))
        data = bytearray(text.encode(codec, "replace"))
        for _ in range(rng.randrange(0, 3)):
            at = rng.randrange(len(data) + 1)
            if rng.randrange(2):
                data[at:at] = rng.choice(_ALPHABET)
            else:
                del data[at : at + rng.randrange(1, 4)]
        found: Found = []
        try:
            ok = _parse(bytes(data), "part", "book", Budget(60.0), frozenset(WANTED),
                        lambda *element: found.append(element))
        except WorkbookError as error:
            assert str(error).startswith("book: part "), error
            continue
        assert ok
        read += 1
        declaration = f'<?xml version="1.0" encoding="{declared}"?>'
        decoded = bytes(data).decode(codec, "replace")
        if declared not in ("x-unknown", "hex") and declaration in decoded[:len(declaration) + 1]:
            # What is read is what the text holds, as read from UTF-8.
            reference = by_expat(decoded.replace(declaration, "<?xml version='1.0'?>", 1).encode("utf-8"))
            if reference is not None:
                assert found == reference
    assert read > 40

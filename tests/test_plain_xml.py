"""The native reader of plain metadata XML (sheetmill._native.plain_elements)
against expat, the reader it stands in for: whatever it accepts, expat
accepts too and reports the same elements; what it does not follow it
refuses (None), so that expat parses it and words the error."""

from __future__ import annotations

import io
import random
import zipfile
from typing import Any

import openpyxl
import pytest
import xlsxwriter

from sheetmill import _limits, _native
from sheetmill._workbook import Budget, _parse_expat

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
    # Most mutants that stay well-formed are read natively, not all refused.
    assert read > 50

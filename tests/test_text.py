"""Shared-string items and CSV fields: raw XML text in, bytes out."""

from __future__ import annotations

import random

import pytest

import _sheetmill_testing as core

SHARED_STRINGS = [
    # (member, item texts)
    (b"<sst><si><t>a</t></si><si><t>b</t></si></sst>", [b"a", b"b"]),
    (b"<sst><si><r><t>He</t></r><r><rPr><b/></rPr><t>llo</t></r></si></sst>", [b"Hello"]),
    # phonetic reading guides are annotations, not text
    (b"<sst><si><t>x</t><rPh sb='0' eb='1'><t>y</t></rPh></si></sst>", [b"x"]),
    (b"<sst><si><r><t>\xe6\xbc\xa2</t></r><rPh sb=\"0\" eb=\"1\"><t>\xe3\x81\x8b</t></rPh>"
     b"<rPh sb=\"1\" eb=\"1\"/><phoneticPr fontId=\"1\"/></si></sst>", [b"\xe6\xbc\xa2"]),
    # empty items keep the numbering of later ones
    (b"<sst><si><t></t></si><si><t/></si><si></si><si><t>z</t></si></sst>", [b"", b"", b"", b"z"]),
    (b"<sst><si><t xml:space='preserve'> a&amp;b </t></si></sst>", [b" a&amp;b "]),
    # a self-closed item is no item
    # an empty item keeps the numbering of the items after it, in every spelling
    (b"<sst><si/><si><t>z</t></si></sst>", [b"", b"z"]),
    (b"<sst><si /><si\t/><si\n\tcount='1'/><si></si><si><t>z</t></si></sst>", [b"", b"", b"", b"", b"z"]),
    (b"<sst><si\n><t>a</t></si><si\r\n><t\txml:space='preserve'>b</t></si></sst>", [b"a", b"b"]),
    (b"<sst><si><t/></si><si><r><t/></r><r><t>c</t></r>\n</si></sst>", [b"", b"c"]),
    # a missing </si> ends the pass, keeping what came before
    (b"<sst><si><t>a</t></si><si><t>b</t>", [b"a"]),
    (b"<sst><si><t>abc</si></sst>", [b"abc"]),
    # <tab> and <text> are not text elements
    (b"<sst><si><tab>no</tab><text>no</text><t>yes</t></si></sst>", [b"yes"]),
    # a start tag without its '>' before </si> ends the item's text
    (b"<sst><si><t>a</t><t class='x</si><si><t>b</t></si></sst>", [b"a", b"b"]),
    # the item-end search stops at a zero byte
    (b"<sst><si><t>a</t></si><si><t>b\0</t></si></sst>", [b"a"]),
    (b"", []),
    (b"<sst>" + b" " * 80 + b"</sst>", []),
    (b"<sst><si", []),
]


@pytest.mark.parametrize("member, items", SHARED_STRINGS)
def test_shared_strings(member, items):
    assert core.parse_shared_strings(member) == items, member


# (run, field) pairs: the bytes of one XML text run and the CSV field written.
FIELDS = [
    (b"", b""),
    (b"abc", b"abc"),
    (b"a,b", b'"a,b"'),
    (b'say "hi"', b'"say ""hi"""'),
    (b"x&amp;y", b"x&y"),
    (b"&lt;b&gt;", b"<b>"),
    (b"a&quot;b", b'"a""b"'),
    (b"it&apos;s", b"it's"),
    (b"1&#44;5", b'"1,5"'),
    (b"a&#10;b", b'"a\nb"'),
    (b"a&#13;b", b'"a\rb"'),
    (b"&#65;&#x42;&#X43;", b"ABC"),
    (b"&#233;", "é".encode()),
    (b"&#x20AC;", "€".encode()),
    (b"&#x1F600;", "😀".encode()),
    (b"&#72;i", b"Hi"),
    (b"&#12", b"\x0c"),
    (b"&#;", b"\0"),
    (b"&#x", b"\0"),
    (b"&nbsp;", b"&nbsp;"),
    (b"&AMP;", b"&AMP;"),
    (b"&amp", b"&amp"),
    (b"a&", b"a&"),
    (b"a&#", b"a&#"),
    (b"\n", b'"\n"'),
    (b"a,&amp;b", b'"a,&b"'),
    (b"&#x110000;", b"\xef\xbf\xbd"),
    (b"&#99999999999;", b"\xef\xbf\xbd"),
    (b"&#4294967361;", b"\xef\xbf\xbd"),  # 2^32 + 65 does not wrap around to "A"
    (b"&#x1000000041;", b"\xef\xbf\xbd"),
    # a field is always UTF-8: a reference to a surrogate names no character,
    # and ill-formed bytes are replaced
    (b"&#xD800;", b"\xef\xbf\xbd"),
    (b"&#xDFFF;&#xD7FF;&#xE000;", b"\xef\xbf\xbd\xed\x9f\xbf\xee\x80\x80"),
    (b"&#55357;&#56832;", b"\xef\xbf\xbd\xef\xbf\xbd"),
    (b"caf\xc3\xa9 \xff", b"caf\xc3\xa9 \xef\xbf\xbd"),
    (b"\xe9,\xe9", b'"\xef\xbf\xbd,\xef\xbf\xbd"'),
    (b"\xe9&amp;", b"\xef\xbf\xbd&"),
    (b"_x000D_", b"_x000D_"),  # escapes are for strings only, never numbers
]


# (raw bytes, as Python's "replace" reads them): one U+FFFD per maximal
# ill-formed subpart, a lead byte with the continuations that could still
# have completed it
UTF8 = [
    b"\x80", b"\xbf\x80", b"\xc0\xaf", b"\xc1\xbf", b"\xc2", b"\xc2\xc2\xa9", b"\xe0\x80\x80", b"\xe0\xa0",
    b"\xe0\xa0\x80", b"\xed\xa0\x80", b"\xed\x9f\xbf", b"\xef\xbf\xbf", b"\xf0\x8f\xbf\xbf", b"\xf0\x90\x80",
    b"\xf0\x90\x80\x80", b"\xf4\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80", b"\xf8\x88\x80\x80\x80",
    b"\xfe\xff", b"a\xe2\x82", b"\xe2\x82a\xe2\x82\xac", b"\xf0\x9f\x98", b"\xf0\x9f\x98\x80\xf0\x9f",
    # past 16 bytes, where blocks are checked at once, sequences cut by a
    # block's end
    b"0123456789abcde\xc3\xa9", b"0123456789abcdef\xc3", b"0123456789abcd\xe2\x82\xac!",
    b"0123456789abcdef" * 2 + b"\xf0\x9f\x98", b"\xc3\xa9" * 20 + b"\xc3", b"\xe6\xbc\xa2" * 11 + b"\xa2",
    b"0123456789abcdef\x80", b"\xe6\xbc\xa2" * 5 + b"\xe6\xbc" + b"0123456789abcdef",
]


@pytest.mark.parametrize("run", UTF8)
def test_fields_are_utf8_as_python_reads_bytes(run):
    expected = run.decode("utf-8", "replace").encode()
    assert core.append_csv_field(run) == expected, run
    assert core.append_csv_text(run) == expected, run


def test_random_bytes_are_read_as_python_reads_them():
    rng = random.Random(8)
    pieces = [b"a", b" ", b"\x80", b"\xbf", b"\xc2", b"\xdf", b"\xe0", b"\xed", b"\xef", b"\xf0", b"\xf4", b"\xf5",
              b"\xff", b"\x9f", b"\xa0", b"\x8f", b"\x90", "é".encode(), "€".encode(), "😀".encode()]
    for _ in range(3000):
        run = b"".join(rng.choice(pieces) for _ in range(rng.randint(1, 60)))
        expected = run.decode("utf-8", "replace").encode()
        assert core.append_csv_field(run) == expected, run
        assert core.append_csv_text(run) == expected, run


@pytest.mark.parametrize("run, field", FIELDS)
def test_csv_field(run, field):
    assert core.append_csv_field(run) == field, run
    # what `out` held before is left alone
    assert core.append_csv_field(run, b"x,") == b"x," + field, run


TEXT_ESCAPES = [
    (b"a_x000D_b", b'"a\rb"'),
    (b"_x005F_x0000_", b"_x0000_"),
    (b"_x0041__x0042_", b"AB"),
    (b"_xD83D__xDE00_", "😀".encode()),
    (b"_xD83D_", b"\xef\xbf\xbd"),  # a lone surrogate names no character
    (b"_x00G0_", b"_x00G0_"),
    (b"_x0041", b"_x0041"),
    (b"x_x0041", b"x_x0041"),
    (b"_X0041_", b"_X0041_"),
    (b"_x00e9_", "é".encode()),
    (b"a&amp;_x002C_", b'"a&,"'),  # references first, then escapes, then quoting
    (b"&#95;x0041_", b"A"),  # an escape made by a reference is still an escape
    (b"&#95;x0041_ _x0042_", b"A B"),
    (b"&#x5F;x00", b"_x00"),
    (b"_x0022_", b'""""'),
    (b"snake_case_x", b"snake_case_x"),
    (b"plain", b"plain"),
]


@pytest.mark.parametrize("run, field", TEXT_ESCAPES)
def test_csv_text_decodes_escapes(run, field):
    assert core.append_csv_text(run) == field, run

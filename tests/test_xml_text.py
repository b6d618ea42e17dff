"""Character data as XML readers deliver it: line ends and CDATA sections.

Each item's XML is read three ways, as a shared-string item (<si>), as an
inline string (<is>) and, where it is plain character data, as a formula's
string result (<v>), and must give the same CSV field every time.
"""

from __future__ import annotations

import pytest

import _sheetmill_testing as core

# (content of a <t> element or of several runs, CSV field)
TEXTS = [
    # CR LF and a lone CR read as LF, in any number and place
    (b"<t>Hello\r\nFoo</t>", b'"Hello\nFoo"'),
    (b"<t>a\rb</t>", b'"a\nb"'),
    (b"<t>a\r\r\nb\n\r</t>", b'"a\n\nb\n\n"'),
    (b"<t>\r</t>", b'"\n"'),
    (b"<t>\r\n</t>", b'"\n"'),
    # a CR spelled as a reference or an escape stays a CR
    (b"<t>a&#13;b</t>", b'"a\rb"'),
    (b"<t>a&#xD;&#10;b</t>", b'"a\r\nb"'),
    (b"<t>a_x000D_\r\nb</t>", b'"a\r\nb"'),
    (b"<t>_x000D__x000A_</t>", b'"\r\n"'),
    # line ends are read run by run: a CR ending one and a LF starting the next are two
    (b"<r><t>a\r</t></r><r><t>\nb</t></r>", b'"a\n\nb"'),
    (b"<r><t>a\r\n</t></r><r><t>b\r</t></r>", b'"a\nb\n"'),
    # CDATA sections: no reference is decoded inside them, escapes are
    (b"<t><![CDATA[Hello, <b>]]></t>", b'"Hello, <b>"'),
    (b"<t><![CDATA[&amp; &#65; <&>]]></t>", b"&amp; &#65; <&>"),
    (b"<t><![CDATA[_x0041_]]></t>", b"A"),
    (b"<t><![CDATA[]]></t>", b""),
    (b'<t><![CDATA["q"]]></t>', b'"""q"""'),
    # "]]" and "]>" inside; only "]]>" ends a section
    (b"<t><![CDATA[a]]b]>c]]]></t>", b"a]]b]>c]"),
    # markup inside a section is text, end tags included
    (b"<t><![CDATA[</t></si></is></c></row>]]>z</t>", b"</t></si></is></c></row>z"),
    # mixed with text and references, in any order
    (b"<t>x &amp; <![CDATA[&amp; <]]> y</t>", b"x & &amp; < y"),
    (b"<t><![CDATA[a]]><![CDATA[b]]>c&lt;</t>", b"abc<"),
    (b"<r><t><![CDATA[<a>]]></t></r><r><t>&lt;b&gt;</t></r>", b"<a><b>"),
    # line ends in a section are normalised, per text node
    (b"<t><![CDATA[a\r\nb\rc]]></t>", b'"a\nb\nc"'),
    (b"<t>a\r<![CDATA[\nb]]></t>", b'"a\n\nb"'),
    # a section outside a text element is no text
    (b"<t>a</t><![CDATA[</si></is>]]><t>b</t>", b"ab"),
]


def field_from_shared(content: bytes) -> bytes:
    items = core.parse_shared_strings(b"<sst><si>" + content + b"</si><si><t>next</t></si></sst>")
    assert len(items) == 2 and items[1] == b"next"
    csv = core.scan_chunk(b'<row><c t="s"><v>0</v></c><c t="s"><v>1</v></c></row>', items)
    assert csv.endswith(b",next\n")
    return csv[:-len(b",next\n")]


def field_from_inline(content: bytes) -> bytes:
    csv = core.scan_chunk(b'<row><c t="inlineStr"><is>' + content + b'</is></c><c><v>9</v></c></row>')
    assert csv.endswith(b",9\n")
    return csv[:-len(b",9\n")]


@pytest.mark.parametrize("content, field", TEXTS)
def test_string_text(content, field):
    assert field_from_shared(content) == field
    assert field_from_inline(content) == field


@pytest.mark.parametrize("content, field", [(c, f) for c, f in TEXTS if c.startswith(b"<t>") and c.count(b"<t>") == 1])
def test_formula_string_value(content, field):
    value = content[len(b"<t>"):-len(b"</t>")]
    csv = core.scan_chunk(b'<row><c t="str"><f>A1</f><v>' + value + b"</v></c><c><v>9</v></c></row>")
    assert csv == field + b",9\n"


TABLE = [b"zero", b"one", b"two"]

VALUES = [
    # (cell, its CSV field, or None where the scan stops before the line ends)
    # a value's line ends are normalised too, numbers included
    (b'<c t="e"><v>#N/A\r\n</v></c>', b'"#N/A\n"'),
    (b"<c><v>1\r2</v></c>", b'"1\n2"'),
    # a value in a CDATA section, as index, boolean, number or text
    (b'<c t="s"><v><![CDATA[1]]></v></c>', b"one"),
    (b'<c t="s"><v> <![CDATA[2]]></v></c>', b"two"),
    (b'<c t="b"><v><![CDATA[1]]></v></c>', b"TRUE"),
    (b'<c t="b"><v><![CDATA[]]></v></c>', b"FALSE"),
    (b"<c><v><![CDATA[4]]>2</v></c>", b"42"),
    (b"<c><v>4<![CDATA[2]]></v></c>", b"42"),
    (b'<c t="str"><v>a<![CDATA[<&>]]>b</v></c>', b"a<&>b"),
    (b'<c t="str"><v><![CDATA[</v></c>,]]></v></c>', b'"</v></c>,"'),
    (b"<c><v><![CDATA[]]></v></c>", b""),
    # a section without its end stops the scan quietly, as any unclosed construct
    (b"<c><v><![CDATA[1</v></c>", None),
    (b'<c t="inlineStr"><is><t><![CDATA[1</t></is></c>', None),
]




@pytest.mark.parametrize("cell, field", VALUES)
def test_value_text(cell, field):
    csv = core.scan_chunk(b"<row>" + cell + b'<c r="C1"><v>9</v></c></row>', TABLE)
    assert csv == (b"" if field is None else field + b",,9\n")


SHARED_ITEMS = [
    # (sst member, item texts as kept: raw text meaning the same)
    # an unterminated section ends the pass, keeping the items before it
    (b"<sst><si><t>a</t></si><si><t><![CDATA[b</t></si></sst>", [b"a"]),
    # a single run keeps its raw line ends; joined runs are normalised
    (b"<sst><si><t>a\r\nb</t></si></sst>", [b"a\r\nb"]),
    (b"<sst><si><r><t>a\r\n</t></r><r><t>b</t></r></si></sst>", [b"a\nb"]),
    # a section spelled longer than the markup it replaces moves the pool
    # out of the member; items before and after keep their texts
    (b"<sst><si><t>first</t></si><si><t><![CDATA[" + b"&<" * 40 + b"]]></t></si><si><t>last</t></si></sst>",
     [b"first", b"&amp;&lt;" * 40, b"last"]),
    (b"<sst><si><t><![CDATA[&]]></t></si><si><t>x\r\ny</t></si><si><r><t>p</t></r><r><t>\rq</t></r></si></sst>",
     [b"&amp;", b"x\r\ny", b"p\nq"]),
]


@pytest.mark.parametrize("member, items", SHARED_ITEMS)
def test_shared_string_items(member, items):
    assert core.parse_shared_strings(member) == items


@pytest.mark.parametrize("limit, items, too_large", [
    (6, [b"abc", b"def"], False),   # exactly at the limit
    (5, [b"abc"], True),           # the second item would pass it
    (2, [], True),
])
def test_shared_strings_past_the_pool_limit_are_reported(limit, items, too_large):
    member = b"<sst><si><t>abc</t></si><si><r><t>d</t></r><r><t>ef</t></r></si></sst>"
    assert core.parse_shared_strings_limited(member, limit) == (items, too_large)


@pytest.mark.parametrize("workers", [1, 2, 3, 5])
def test_line_ends_and_sections_agree_for_any_worker_count(workers):
    rows = b"".join(
        b'<row r="%d"><c t="inlineStr"><is><t>r%d\r\n<![CDATA[<&>]]></t></is></c><c><v>%d</v></c></row>' % (i, i, i)
        for i in range(1, 200))
    sheet = b"<worksheet><sheetData>" + rows + b"</sheetData></worksheet>"
    expected = b"".join(b'"r%d\n<&>",%d\n' % (i, i) for i in range(1, 200))
    assert core.convert_sheet(sheet, None, workers) == expected

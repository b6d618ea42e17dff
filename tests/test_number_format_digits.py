"""The digits a formatted number shows, against correctly rounded references:
a double's 15 significant digits as Python itself rounds them (ties to the
even digit), and a cell's stored text rendered from its digits against the
same number rendered from its double, over random doubles, the longer texts
a writer may store, and real-world codes of every kind of section."""

from __future__ import annotations

import pathlib
import random
import struct

import _sheetmill_testing as native

HERE = pathlib.Path(__file__).parent

# Fifteen significant digits and a three-digit exponent: the whole of what
# a double shows once rounded as Excel keeps it.
FIFTEEN = "0.00000000000000E+000"


def fifteen_digits(value: float) -> str:
    mantissa, exponent = f"{value:.14e}".split("e")
    return f"{mantissa}E{exponent[0]}{int(exponent[1:]):03d}"


def random_doubles(rng: random.Random, count: int) -> list[float]:
    values: list[float] = []
    while len(values) < count:
        kind = len(values) % 5
        if kind == 0:
            value = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(63)))[0]
        elif kind == 1:
            value = rng.uniform(-1e6, 1e6)
        elif kind == 2:
            value = rng.uniform(0, 50000)
        elif kind == 3:
            value = rng.uniform(-1, 1) * 10.0 ** rng.randint(-40, 40)
        else:
            # A 16-digit decimal ending in 5 halved a few times: many are
            # doubles exactly, ties of their 15-digit rounding.
            value = (rng.randrange(10**14, 10**15) * 10 + 5) / 2 ** rng.randrange(0, 40)
        if value == value and abs(value) != float("inf"):
            values.append(value)
    return values


def test_fifteen_digits_are_the_correctly_rounded_ones() -> None:
    rng = random.Random(15)
    values = random_doubles(rng, 40_000) + [
        1234567890123.125,  # a tie: to the even 2
        1234567890123.375,  # a tie: to the even 8
        0.1 + 0.2,
        2.675,
        5e-324,
        2.2250738585072014e-308,
        1.7976931348623157e308,
        9007199254740993.0,
    ]
    shown = native.format_numbers(FIFTEEN.encode(), values)
    expected = [("-" if v < 0 else "") + fifteen_digits(abs(v)) if v != 0 else "0.00000000000000E+000"
                for v in values]
    wrong = [(v, s, e) for v, s, e in zip(values, shown, expected, strict=True) if s is None or s.decode() != e]
    assert wrong[:10] == []


CODES = [
    FIFTEEN,
    "0",
    "00000",
    "#,##0.00",
    "0.0%",
    "#,##0,",
    "$#,##0.00_);($#,##0.00)",
    "[Red]#,##0;[Blue]-#,##0",
    "0.00;-0.00;\"zero\"",
    "[>=100]0.0;[<0]-0.00;0.000",
    "0.00E+00",
    "##0.0E+0",
    "# ?/?",
    "# ??/??",
    "#/8",
    "yyyy-mm-dd hh:mm",
    "h:mm:ss AM/PM",
    "[h]:mm:ss.000",
    "mm:ss.00",
    "General",
    "0.00 General",
    "@",
    "0;-0;;@",
]


def stored_texts(value: float) -> list[str]:
    """Texts a writer may store for a number: the shortest, 17 digits, 16
    digits in scientific form, 15 digits (another double), and 20 digits."""
    return [repr(value), f"{value:.17g}", f"{value:.16e}", f"{value:.15g}", f"{value:.20g}"]


def test_stored_texts_render_as_their_doubles() -> None:
    rng = random.Random(17)
    values = [v for v in random_doubles(rng, 1_500) if 1e-280 < abs(v) < 1e280] + [0.0, -0.0, 1.0, -2.5, 46027.6043]
    texts = [t for v in values for t in stored_texts(v)]
    doubles = [float(t) for t in texts]
    real = [line for line in (HERE / "number_format_codes.txt").read_text("utf-8").splitlines() if line]
    wrong = []
    for code in CODES + real[::8]:
        from_texts = native.format_number_texts(code.encode(), texts)
        from_doubles = native.format_numbers(code.encode(), doubles)
        wrong += [(code, t, a, b) for t, a, b in zip(texts, from_texts, from_doubles, strict=True) if a != b]
    assert wrong[:10] == []

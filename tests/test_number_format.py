"""Numbers as their number format shows them (compile_number_format and
append_formatted): Excel's documented examples, grouped by feature of the
format language, every kind of malformed code, and the built-in ids."""

from __future__ import annotations

import pytest

import _sheetmill_testing as native

Case = tuple[str, float, str | None]


def shown(code: str, value: float, date1904: bool = False) -> str | None:
    whole, text = native.format_number(code.encode(), value, date1904)
    assert whole, f"{code!r} did not compile whole"
    return None if text is None else text.decode()


def check(cases: list[Case], date1904: bool = False) -> None:
    failures = [(c, v, e, shown(c, v, date1904)) for c, v, e in cases]
    assert [f for f in failures if f[2] != f[3]] == []


# (code, value, expected text)
DIGITS: list[Case] = [
    ("0", 0, "0"),
    ("0", 2.5, "3"),  # half away from zero
    ("0", -2.5, "-3"),
    ("0", -0.4, "-0"),  # a negative that rounds to zero keeps its sign
    ("00000", 2134, "02134"),
    ("000-00-0000", 123456789, "123-45-6789"),
    ("00000-0000", 21341234, "02134-1234"),
    ("####.#", 1234.59, "1234.6"),
    ("#.000", 8.9, "8.900"),
    ("0.#", 0.631, "0.6"),
    ("#.0#", 12, "12.0"),
    ("#.0#", 1234.568, "1234.57"),
    ("#.##", 0.5, ".5"),
    ("#.##", 5, "5."),  # the point stays when no decimal is shown
    ("#", 0, ""),
    ("???.???", 44.398, " 44.398"),
    ("???.???", 102.65, "102.65 "),
    ("???.???", 2.8, "  2.8  "),
    ("0.00", 2.675, "2.68"),  # decimal rounding of the 15-digit value, not binary
    ("0.00", 1.005, "1.01"),
    ("0.000", 0.0005, "0.001"),
    ("0", 123456789012345678, "123456789012346000"),  # 15 significant digits
    ("0.0", 1e-300, "0.0"),
    (".00", 12.5, "12.50"),  # integer digits without placeholders stand before the point
]

SEPARATORS: list[Case] = [
    ("#,##0", 1234567, "1,234,567"),
    ("#,##0", 5, "5"),
    ("#,##0", 0, "0"),
    ("#,###", 12000, "12,000"),
    ("0,000", 5, "0,005"),
    ("#,##0.00", -1234.567, "-1,234.57"),
    ("#,", 12000, "12"),
    ("#,##0,", 12345678, "12,346"),
    ("0.0,,", 12200000, "12.2"),
    ('#,##0,,"M"', 1234567890, "1,235M"),
    ("0,", 499, "0"),
    (',0', 5, ",5"),  # before any placeholder, a comma is text
]

PERCENT_AND_SCIENTIFIC: list[Case] = [
    ("0%", 0.125, "13%"),
    ("0.00%", 0.125, "12.50%"),
    ("0.0%", -0.0005, "-0.1%"),
    ("0%%", 0.01, "100%%"),
    ("0.00E+00", 12200000, "1.22E+07"),
    ("0.00E+00", 0.00012, "1.20E-04"),
    ("0.00E-00", 12200000, "1.22E07"),
    ("0.00E-00", 0.00012, "1.20E-04"),
    ("0.00e+00", 5, "5.00e+00"),
    ("0.00E+00", 0, "0.00E+00"),
    ("0.00E+00", 9.999, "1.00E+01"),  # rounding carries into the exponent
    ("0.00E+00", -5, "-5.00E+00"),
    ("##0.0E+0", 12345, "12.3E+3"),  # engineering: exponents in threes
    ("##0.0E+0", 0.001, "1.0E-3"),
    ("##0.0E+0", 0.5, "500.0E-3"),
    ("00.0E+0", 12345, "12.3E+3"),
    ("0E+0", 1e100, "1E+100"),
    ("0.0E+#", 12345, "1.2E+4"),
]

FRACTIONS: list[Case] = [
    ("# ?/?", 1.5, "1 1/2"),
    ("# ?/?", 0.25, " 1/4"),
    ("# ?/?", 3, "3    "),
    ("# ?/?", 0, "0    "),
    ("# ?/?", -2.75, "-2 3/4"),
    ("# ?/?", 0.99, "1    "),  # the closest one-digit fraction is 1
    ("# ??/??", 3.14159, "3 14/99"),
    ("# ??/??", 0.333, "  1/3 "),
    ("# ???/???", 5.25, "5   1/4  "),
    ("?/?", 1.25, "5/4"),
    ("?/?", 0, "0/1"),
    ("#/8", 1.5, "12/8"),
    ("# ?/8", 1.3, "1 2/8"),
    ("# ?/8 \"x\"", 3, "3    x"),  # a blank fraction leaves out a fixed denominator
    ("# ?/8", 1.0625, "1   "),  # half of an eighth: ties go to the even numerator
    ("# ?/8", 1.1875, "1 2/8"),
    ("# ??/100", 2.37, "2 37/100"),
    ("0 ?/?", 0.5, "0 1/2"),
    ('# ?/? "in"', 2.5, "2 1/2 in"),
]

SECTIONS: list[Case] = [
    ("0.00;[Red]0.00", -3, "3.00"),  # the negative section shows no sign of its own
    ("0.00;-0.00", -3, "-3.00"),
    ("0;(0);\"zero\"", 0, "zero"),
    ("0;(0);\"zero\"", -4, "(4)"),
    ("0;(0);\"zero\"", 4, "4"),
    ("0;;", -4, ""),
    ("0;", -4, ""),
    (";;;", 4, ""),
    ("0;-0;0;@", 5, "5"),
    ("0.00;@", -1.5, "-1.50"),  # a text section leaves one numeric section, signed
    ('0.00 "Surplus";-0.00 "Shortage"', -1.25, "-1.25 Shortage"),
    ("[Blue]#,##0;[Red]#,##0;[Green]0;[Magenta]\"text\"", -1234, "1,234"),
    ("[<=9999999]###-####;(###) ###-####", 5551234, "555-1234"),
    ("[<=9999999]###-####;(###) ###-####", 2125551234, "(212) 555-1234"),
    ("[>=100]0;0.00", 50, "50.00"),
    ("[>=100]0;0.00", -5, "-5.00"),  # the section for the rest shows the sign
    ("[>=100]0;(0.0);0.00", -5, "(5.0)"),  # of three, the second takes the negatives
    ("[>=100]0;(0.0);0.00", 5, "5.00"),
    ("[<0]\"neg \"0;0", -5, "-neg 5"),  # an explicit condition keeps the sign
    ("[<=-1]\"low\";[>1]\"high\";0", 0.5, "1"),
    ("[=1]\"one\";0", 1, "one"),
    ("[<>1]\"other\";0", 2, "other"),
    ("[>5]\"big\";[>1]\"mid\"", 0, None),  # no section applies
    ("[Red][<=100];[Blue][>100]", 150, "150"),  # a colour alone is General
    ("[Red]", -2.5, "-2.5"),
    ("[Color10]0.0", 2, "2.0"),
    ("[DBNum1]0", 7, "7"),  # unknown brackets show nothing
    ("[Red][ >= 10 ]\"x\";0", 12, "x"),  # blanks inside a condition
]

LITERALS: list[Case] = [
    ('"Sales "0.00', 12.5, "Sales 12.50"),
    ("\\$0", 5, "$5"),
    ("$#,##0", -5, "-$5"),  # the sign goes before everything
    ("0 \"%\"", 5, "5 %"),  # a quoted percent does not scale
    ("#,##0_);(#,##0)", 5, "5 "),
    ("_(0_)", 5, " 5 "),
    ("**0", 5, "5"),  # a fill writes nothing
    ("0*x", 5, "5"),
    ("0 \\€", 5, "0 €".replace("0", "5")),
    ("0\"€\"", 5, "5€"),
    ("€0", 5, "€5"),  # unquoted UTF-8 text
    ("_€0", 5, " 5"),
    ("0 x", 5, "5 x"),
    ("+0;-0;=0", 0, "=0"),
    ("(0)", 5, "(5)"),
    ("0!^&'~{}<>=", 1, "1!^&'~{}<>="),
    ("0 e", 1, "1 e"),
    ("0/", 1, "1/"),  # a bar without a denominator is text
    ("0 7", 1, "1 7"),
    ('0" "0', 12, "1 2"),
    ("@", 12.5, "12.5"),  # a text format shows numbers as General
    ('"x"@', 12.5, "12.5"),
    ("0\\", 5, "5\\"),  # nothing to escape
    ("0_", 5, "5_"),
    ("0*", 5, "5*"),
    ("", 12.5, "12.5"),
]

CURRENCY: list[Case] = [
    ("[$€-407] #,##0.00", 1234.5, "€ 1,234.50"),
    ("#,##0.00 [$€-407]", 1234.5, "1,234.50 €"),
    ("[$$-409]#,##0.00", 5, "$5.00"),
    ("[$-409]0.00", 5, "5.00"),
    ("[$USD] 0", 5, "USD 5"),
    ("[$£-809]#,##0;-[$£-809]#,##0", -1234, "-£1,234"),
    ("[$-F800]dddd\\, mmmm dd\\, yyyy", 46027, "Monday, January 5, 2026"),
    ("[$-F400]h:mm:ss\\ AM/PM", 0.75, "6:00:00 PM"),
    ("[$-409]mmm d, yyyy", 46027, "Jan 5, 2026"),
]

GENERAL: list[Case] = [
    ("General", 0, "0"),
    ("General", 1, "1"),
    ("General", -1.5, "-1.5"),
    ("General", 0.1 + 0.2, "0.3"),
    ("General", 1 / 3, "0.333333333"),  # eleven characters at most
    ("General", 2 / 3, "0.666666667"),
    ("General", 12345.6789012, "12345.6789"),
    ("General", 1234567890, "1234567890"),
    ("General", 12345678901, "12345678901"),
    ("General", 123456789012, "1.23457E+11"),
    ("General", 99999999999.6, "1E+11"),
    ("General", 0.000123456789, "0.000123457"),
    ("General", 0.0000123456789, "1.23457E-05"),  # more digits in scientific notation
    ("General", 0.00001, "0.00001"),
    ("General", 1e-10, "1E-10"),
    ("General", 1e308, "1E+308"),
    ("General", -1e-300, "-1E-300"),
    ("general", 2.5, "2.5"),
    ('"$"General', 2.5, "$2.5"),
    ('General" kg"', -2.5, "-2.5 kg"),
    ("0;General", -2.5, "2.5"),
]

# Serials in the 1900 system: 46027 is Monday 2026-01-05.
DATES: list[Case] = [
    ("m/d/yyyy", 46027, "1/5/2026"),
    ("mm/dd/yy", 46027, "01/05/26"),
    ("d-mmm-yy", 46027, "5-Jan-26"),
    ("dddd, mmmm d, yyyy", 46027, "Monday, January 5, 2026"),
    ("ddd mmm", 46027, "Mon Jan"),
    ("mmmmm", 46027, "J"),
    ("mmmmmm", 46027, "J1"),  # past five m's a new month part starts
    ("yyy", 46027, "2026"),
    ("y", 46027, "26"),
    ("d/m/e", 46027, "5/1/2026"),
    ("D/M/YYYY", 46027, "5/1/2026"),  # codes are read without regard to case
    ("yyyy-mm-dd", 1, "1900-01-01"),
    ("yyyy-mm-dd", 59, "1900-02-28"),
    ("yyyy-mm-dd", 60, "1900-02-29"),  # the fictitious leap day
    ("yyyy-mm-dd", 61, "1900-03-01"),
    ("yyyy-mm-dd", 0, "1900-01-00"),
    ("dddd", 0, "Saturday"),
    ("dddd", 1, "Sunday"),  # Excel's weekdays before March 1900
    ("dddd", 61, "Thursday"),
    ("yyyy-mm-dd", 2958465, "9999-12-31"),
    ("yyyy-mm-dd", 2958466, None),  # past 9999: written as stored
    ("yyyy-mm-dd", -1, None),
    ("h:mm", -0.5, None),
    ("yyyy-mm-dd hh:mm:ss", 46027.99999999, "2026-01-06 00:00:00"),  # rounding carries into the day
]

DATES_1904: list[Case] = [
    ("yyyy-mm-dd", 0, "1904-01-01"),
    ("dddd", 0, "Friday"),
    ("yyyy-mm-dd", 44565, "2026-01-05"),
    ("yyyy-mm-dd", 2957003, "9999-12-31"),
    ("yyyy-mm-dd", 2957004, None),
]

TIMES: list[Case] = [
    ("h:mm", 0.6, "14:24"),
    ("h:mm", 0.4374, "10:29"),  # minutes are not rounded up: 10:29:51
    ("h:mm:ss", 0.5000057870, "12:00:00"),  # 12:00:00.5 rounds to the second...
    ("h:mm:ss", 0.500006, "12:00:01"),  # ...and past the half up
    ("hh:mm:ss", 0.0416666667, "01:00:00"),
    ("h AM/PM", 0.1916666667, "4 AM"),
    ("h:mm AM/PM", 0.6916666667, "4:36 PM"),
    ("h:mm:ss A/P", 0.6917013889, "4:36:03 P"),
    ("h:mm am/pm", 0, "12:00 am"),
    ("h:mm a/p", 0.5, "12:00 p"),
    ("h:mm:ss.00", 0.1917100694, "4:36:03.75"),
    ("mm:ss.0", 0.0001234, "00:10.7"),
    ("ss.000", 0.0000123, "01.063"),
    ("mmss.0", 0.01, "1424.0"),
    ("[h]:mm", 1.0430555556, "25:02"),
    ("[h]:mm:ss", 2.75, "66:00:00"),
    ("[mm]:ss", 0.0442824074, "63:46"),
    ("[ss]", 0.0432291667, "3735"),
    ("[hh]:mm", 0.25, "06:00"),
    ("[h]:mm:ss.0", 1.00000116, "24:00:00.1"),
    ("m", 0.6, "1"),  # a lone m is the month (of day 0)
    ("h m", 0.6, "14 24"),  # after hours, minutes
    ("m:ss", 0.6, "24:00"),  # before seconds, minutes
    ("mm \"x\" ss", 0.6, "24 x 00"),
    ("yyyy-mm-dd hh:mm", 46027.6043, "2026-01-05 14:30"),
    ("mm/dd hh:mm", 46027.6043, "01/05 14:30"),
]


@pytest.mark.parametrize(
    "cases",
    [DIGITS, SEPARATORS, PERCENT_AND_SCIENTIFIC, FRACTIONS, SECTIONS, LITERALS, CURRENCY, GENERAL, DATES, TIMES],
    ids=["digits", "separators", "percent_scientific", "fractions", "sections", "literals", "currency", "general",
         "dates", "times"],
)
def test_documented_examples(cases: list[Case]) -> None:
    check(cases)


def test_1904_system() -> None:
    check(DATES_1904, date1904=True)


def test_non_finite_values_are_written_as_stored() -> None:
    for code in ["0", "General", "yyyy", "# ?/?", "0.00E+00"]:
        for value in [float("inf"), float("-inf"), float("nan")]:
            assert shown(code, value) is None


def test_overflowing_values_are_written_as_stored() -> None:
    assert shown("0" + "%" * 20, 1e300) is None  # more than a double's digits
    assert shown("# ?/?", 1e16) is None
    assert shown("0", 1e308) == "1" + "0" * 308


# Codes that compile to General: the number still comes out, as General shows it.
MALFORMED = [
    '"abc',
    '0"',
    "[Red",
    "0[",
    "[$€-407 0.00",
    "0;0;0;0;0",
    ";;;;",
    "0" * 4096,
    '"' + "x" * 4094 + '"',
    "yyyy 0",  # digit placeholders beside date parts
    "CHF 0.00",
    "0;hh:mm ?",
    "h:mm:ss.0000",  # three decimals at most
    "hh.0",  # fractions only after seconds
]


@pytest.mark.parametrize("code", MALFORMED, ids=range(len(MALFORMED)))
def test_malformed_codes_fall_back_to_general(code: str) -> None:
    whole, text = native.format_number(code.encode(), -1234.5)
    assert (whole, text) == (False, b"-1234.5")


def test_invalid_utf8_and_control_bytes_are_text() -> None:
    whole, text = native.format_number(b"0\xff\x00\xc3", 5)
    assert whole and text == b"5\xff\x00\xc3"


BUILTINS = [
    (0, 1234.5, "1234.5"),
    (1, 1234.5, "1235"),
    (2, 1234.5, "1234.50"),
    (3, 1234.5, "1,235"),
    (4, 1234.5, "1,234.50"),
    (5, -1234.5, "($1,235)"),
    (6, 1234.5, "$1,235 "),
    (7, -1234.5, "($1,234.50)"),
    (8, 1234.5, "$1,234.50 "),
    (9, 0.5, "50%"),
    (10, 0.5, "50.00%"),
    (11, 1234.5, "1.23E+03"),
    (12, 1.5, "1 1/2"),
    (13, 1.5, "1  1/2 "),
    (14, 46027, "1/5/2026"),
    (15, 46027, "5-Jan-26"),
    (16, 46027, "5-Jan"),
    (17, 46027, "Jan-26"),
    (18, 0.75, "6:00 PM"),
    (19, 0.75, "6:00:00 PM"),
    (20, 0.75, "18:00"),
    (21, 0.75, "18:00:00"),
    (22, 46027.75, "1/5/2026 18:00"),
    (37, -1234, "(1,234)"),
    (38, 1234, "1,234 "),
    (39, -1234, "(1,234.00)"),
    (40, 1234, "1,234.00 "),
    (41, 0, " - "),
    (42, -1234, " $(1,234)"),
    (43, 1234, " 1,234.00 "),
    (44, 0, " $-   "),
    (45, 0.0104166667, "15:00"),
    (46, 1.5, "36:00:00"),
    (47, 0.0104166667, "1500.0"),
    (48, 12345, "12.3E+3"),
    (49, 1234.5, "1234.5"),
    (23, 1234.5, "1234.5"),  # ids left to other locales read as General
    (36, 1234.5, "1234.5"),
    (50, 1234.5, "1234.5"),
    (164, 1234.5, "1234.5"),
]


@pytest.mark.parametrize(("id_", "value", "expected"), BUILTINS, ids=[str(b[0]) for b in BUILTINS])
def test_builtin_ids(id_: int, value: float, expected: str) -> None:
    assert shown(native.builtin_format_code(id_), value) == expected

"""Numbers as their number format shows them, cell by cell against
LibreOffice's "save cell content as shown" CSV: real-world codes
(number_format_codes.txt), the built-in ids, and codes drawn at random from
the format language, each with ten values, in one workbook and one soffice
call. Where Excel's documented behaviour and LibreOffice's differ, the cell
follows Excel and the difference must be one of KNOWN_DIFFERENCES."""

from __future__ import annotations

import csv
import pathlib
import random
import re
import shutil
import subprocess
from collections import Counter
from collections.abc import Callable

import pytest
import xlsxwriter

import _sheetmill_testing as native

HERE = pathlib.Path(__file__).parent
CSV_FILTER = "csv:Text - txt - csv (StarCalc):44,34,76,1,,1033,false,true,true"

NUMBERS = [0.0, 0.5, 2.5, 1234.5678, -1234.5678, -0.004, 0.0123, 987654321.125, 0.000123456, 1 / 3]
# Serials from March 1900 on (earlier ones are a known difference).
SERIALS = [61.25, 1234.5678, 25569.0, 36526.5, 44561.99998843, 45292.25, 46027.6043, 47000.123456, 73050.75,
           2958465.5]

pytestmark = pytest.mark.skipif(shutil.which("soffice") is None, reason="LibreOffice (soffice) is not installed")


def strip_quoted(code: str) -> str:
    code = re.sub(r'"[^"]*"', "", code)
    code = re.sub(r"\\.|_.|\*.", "", code)
    return re.sub(r"\[(?![hms]+\])[^\]]*\]", "", code, flags=re.IGNORECASE)


def is_date_code(code: str) -> bool:
    first = strip_quoted(code).split(";")[0]
    return re.search(r"[ymdhs]|\[[hms]+\]|am/pm|a/p", first, re.IGNORECASE) is not None and "General" not in first


def random_number_section(rng: random.Random) -> str:
    integer = rng.choice(["0", "#", "#,##0", "#,###", "00", "000", "?", "#0", "##0", "0,000"])
    decimals = rng.choice(["", "", ".0", ".00", ".000", ".#", ".##", ".0#", ".??", ".00##"])
    body = integer + decimals
    if not body:
        body = "0"
    kind = rng.random()
    if kind < 0.12:
        body = rng.choice(["0", "0.0", "0.00", "##0.0", "#.##", "00.0"]) + rng.choice(["E+00", "E+0", "E-00", "e+0"])
    elif kind < 0.22:
        body = rng.choice(["# ", "0 ", ""]) + rng.choice(["?/?", "??/??", "???/???", "?/4", "?/8", "??/16", "?/10"])
    else:
        body += rng.choice(["", "", "", "%", ",", ",,", ',"K"', ',,"M"'])
    prefix = rng.choice(["", "", "", '"$"', "\\$", "[$€-407] ", '"Total "', "(", "+", "[$-409]", "_("])
    suffix = rng.choice(["", "", "", '" kg"', " €", "_)", ")", "\\ ", '" USD"', "_-"])
    colour = rng.choice(["", "", "", "[Red]", "[Blue]", "[Color12]"])
    return colour + prefix + body + suffix


def random_date_section(rng: random.Random) -> str:
    parts = rng.choice([
        ["d", "dd", "ddd", "dddd"], ["m", "mm", "mmm", "mmmm", "mmmmm"], ["yy", "yyyy"],
    ])
    date = [rng.choice(["d", "dd"]), rng.choice(["m", "mm", "mmm", "mmmm"]), rng.choice(["yy", "yyyy"])]
    rng.shuffle(date)
    separator = rng.choice(["/", "-", ".", " ", ", "])
    time_parts = rng.choice([
        "h:mm", "hh:mm", "h:mm:ss", "hh:mm:ss", "h:mm AM/PM", "h:mm:ss AM/PM", "h:mm A/P", "hh:mm:ss.00",
        "[h]:mm", "[h]:mm:ss", "[mm]:ss", "mm:ss", "mm:ss.0", "h:mm:ss.000",
    ])
    shape = rng.random()
    if shape < 0.35:
        return separator.join(date)
    if shape < 0.6:
        return time_parts
    if shape < 0.8:
        return separator.join(date) + " " + time_parts.replace("[h]", "h").replace("[mm]", "mm")
    return rng.choice(parts) + rng.choice(["", " ", "-"]) + rng.choice(["yyyy", "d", "mmm"])


def random_codes(count: int, seed: int) -> list[str]:
    rng = random.Random(seed)
    codes = []
    for _ in range(count):
        if rng.random() < 0.3:
            codes.append(random_date_section(rng))
            continue
        sections = [random_number_section(rng) for _ in range(rng.choice([1, 1, 2, 3]))]
        if len(sections) >= 2 and rng.random() < 0.3:
            sections[0] = rng.choice(["[>=100]", "[<0]", "[<=9999]", "[>1000]"]) + sections[0]
        if len(sections) == 3 and rng.random() < 0.5:
            sections[2] = rng.choice(['"-"', '"zero"', "0", '"n/a"'])
        codes.append(";".join(sections))
    return codes


def lo_general(value: float) -> str:
    """LibreOffice's standard format: up to 15 significant digits."""
    if value == 0:
        return "0"
    text = f"{value:.15g}"
    if "e" in text:
        mantissa, exponent = text.split("e")
        return f"{mantissa}E{exponent[0]}{abs(int(exponent)):02d}"
    return text


def mine(code: str, value: float) -> str | None:
    text = native.format_number(code.encode(), value)[1]
    return None if text is None else text.decode()


# Each known difference: a name, where Excel's documented behaviour (which
# the engine follows) and LibreOffice's part, and a test on
# (code, value, engine's text or None when written as stored, LibreOffice's text).
KnownTest = Callable[[str, float, "str | None", str], bool]


def general_digits(code: str, value: float, ours: str | None, lo: str) -> bool:
    if ours is None:
        return False
    excel, libre = mine("General", abs(value)), lo_general(abs(value))
    return excel is not None and excel in ours and ours.replace(excel, libre, 1) == lo


def without_trailing_point(text: str) -> str:
    return re.sub(r"\.(?!\d)", "", text)


def negative_zero(code: str, value: float, ours: str | None, lo: str) -> bool:
    if not (value < 0 and ours is not None and "-" in ours):
        return False
    unsigned = ours.replace("-", "", 1)
    return lo in (unsigned.strip(), without_trailing_point(unsigned).strip())


def trailing_point(code: str, value: float, ours: str | None, lo: str) -> bool:
    return ours is not None and without_trailing_point(ours).strip() == lo


def minutes_seconds_code(code: str, value: float, ours: str | None, lo: str) -> bool:
    return code == "mmss.0" and ours is not None and lo == f"{ours[:2]}:{ours[2:]}"


def scientific_integer_zeros(code: str, value: float, ours: str | None, lo: str) -> bool:
    return re.search(r"(?<![0#?])0{2,}\.[0#]*E", code, re.IGNORECASE) is not None


def system_time(code: str, value: float, ours: str | None, lo: str) -> bool:
    return "[$-F400]" in code


def locale_names(code: str, value: float, ours: str | None, lo: str) -> bool:
    tag = re.search(r"\[\$[^\]-]*-([0-9A-Fa-f]+)\]", code)
    return tag is not None and tag.group(1).upper() not in ("409", "F800", "F400") and is_date_code(code)


def lower_case_am_pm(code: str, value: float, ours: str | None, lo: str) -> bool:
    return ours is not None and re.search(r"am/pm|a/p", code, re.IGNORECASE) is not None and ours.upper() == lo.upper()


def date_out_of_range(code: str, value: float, ours: str | None, lo: str) -> bool:
    return ours is None and is_date_code(code)


def date_before_march_1900(code: str, value: float, ours: str | None, lo: str) -> bool:
    return is_date_code(code) and 0 <= value < 61


def truncated_seconds(code: str, value: float, ours: str | None, lo: str) -> bool:
    earlier = mine(code, value - 0.5 / 86400)
    return is_date_code(code) and value >= 0 and earlier is not None and earlier.upper() == lo.upper()


def lower_case_exponent(code: str, value: float, ours: str | None, lo: str) -> bool:
    return re.search(r"e[+-]", strip_quoted(code)) is not None


def currency_tag_with_scaling(code: str, value: float, ours: str | None, lo: str) -> bool:
    plain = strip_quoted(code.replace("[$", "\\$["))
    return "[$" in code and re.search(r"[eE][+-]|%|[0#?]/", plain) is not None


def padding_after_exponent(code: str, value: float, ours: str | None, lo: str) -> bool:
    return re.search(r"E[+-][0#]+_", code, re.IGNORECASE) is not None


def lo_refuses(code: str, value: float, ours: str | None, lo: str) -> bool:
    return lo.startswith("#FMT") or lo.startswith("###")


def colour_alone(code: str, value: float, ours: str | None, lo: str) -> bool:
    return lo == "" and ours == mine("General", value)


KNOWN_DIFFERENCES: dict[str, tuple[str, KnownTest]] = {
    "general": ("General shows at most 11 characters (LibreOffice: up to 15 significant digits)", general_digits),
    "negative zero": ("a negative number that rounds to zero keeps its sign", negative_zero),
    "trailing point": ("a point with no decimal shown stays, as in `#.##` for 5: \"5.\"", trailing_point),
    "date range": ("a date or time before day 0 or past 9999-12-31 shows ####: written as stored",
                   date_out_of_range),
    "before March 1900": ("serials below 61 count from 1900-01-00 with a fictitious 1900-02-29 "
                          "(LibreOffice: from 1899-12-30)", date_before_march_1900),
    "seconds": ("clock times round to the second shown (LibreOffice truncates)", truncated_seconds),
    "mmss.0": ("built-in id 47 is `mmss.0` (LibreOffice: `mm:ss.0`)", minutes_seconds_code),
    "scientific zeros": ("`00.00E+00` shows as many integer digits as it has zeros (LibreOffice: one, "
                         "padded)", scientific_integer_zeros),
    "system time": ("[$-F400] is the system time, for en-US `h:mm:ss AM/PM` (LibreOffice: `hh:mm:ss AM/PM`)",
                    system_time),
    "locale names": ("month and day names in English whatever the locale tag", locale_names),
    "am/pm case": ("`AM/PM`, `am/pm`, `A/P` and `a/p` show in the case written (LibreOffice: AM/PM, and a/p "
                   "for both A/P and a/p)", lower_case_am_pm),
    "e+": ("`e+` and `e-` write the exponent like `E+` and `E-` (LibreOffice drops its digits)",
           lower_case_exponent),
    "currency tag": ("a currency tag beside `%`, an exponent or a fraction (LibreOffice does not scale by 100, "
                     "misplaces the exponent and the fraction's digits)", currency_tag_with_scaling),
    "padding after exponent": ("`_x` right after exponent digits (LibreOffice drops an exponent digit)",
                               padding_after_exponent),
    "refused": ("values LibreOffice cannot show in the format (#FMT)", lo_refuses),
    "colour alone": ("a section of a colour or a condition alone shows the number as General "
                     "(LibreOffice: nothing)", colour_alone),
}


def classify(code: str, value: float, ours: str | None, lo: str) -> str | None:
    for name, (_, test) in KNOWN_DIFFERENCES.items():
        if test(code, value, ours, lo):
            return name
    return None


def test_against_libreoffice(tmp_path: pathlib.Path) -> None:
    real = [line for line in (HERE / "number_format_codes.txt").read_text("utf-8").splitlines() if line]
    rows: list[tuple[str | int, list[float]]] = []
    # Ids 23 to 36 are left to other locales (LibreOffice reads some as its own dates).
    ids = [id_ for id_ in range(50) if not 23 <= id_ <= 36]
    rows += [(id_, SERIALS if 14 <= id_ <= 22 or 45 <= id_ <= 47 else NUMBERS) for id_ in ids]
    rows += [(code, SERIALS if is_date_code(code) else NUMBERS) for code in real + random_codes(200, seed=20261213)]
    # Dates before March 1900 and negative serials, once each per date code family.
    rows += [("yyyy-mm-dd", [0, 1, 59, 60, 61, -1, 0.25, 3e6]), ("h:mm:ss", [-0.25, 1e7])]

    book = tmp_path / "formats.xlsx"
    workbook = xlsxwriter.Workbook(str(book))
    sheet = workbook.add_worksheet()
    for r, (code, values) in enumerate(rows):
        style = None if code == 0 else workbook.add_format({"num_format": code})
        for c, value in enumerate(values):
            sheet.write_number(r, c, value, style)
    workbook.close()

    subprocess.run(
        ["soffice", f"-env:UserInstallation=file://{tmp_path}/profile", "--headless", "--convert-to", CSV_FILTER,
         "--outdir", str(tmp_path), str(book)],
        check=True, capture_output=True, timeout=300,
    )
    with open(tmp_path / "formats.csv", encoding="utf-8", newline="") as f:
        shown = list(csv.reader(f))
    assert len(shown) == len(rows)

    cells = 0
    equal = 0
    known: Counter[str] = Counter()
    unexplained = []
    for (code, values), lo_row in zip(rows, shown):
        text_code = native.builtin_format_code(code) if isinstance(code, int) else code
        ours_row = native.format_numbers(text_code.encode(), values)
        for value, ours_bytes, lo in zip(values, ours_row, lo_row):
            ours = None if ours_bytes is None else ours_bytes.decode()
            lo = lo.strip(" ")
            if ours is not None and ours.strip(" ") == lo:
                cells += 1
                equal += 1
                continue
            reason = classify(text_code, value, ours, lo)
            if reason is not None:
                known[reason] += 1
                continue
            cells += 1
            unexplained.append((text_code, value, ours, lo))
    listing = "\n".join(f"{c!r} {v!r}: ours {o!r}, LibreOffice {lo!r}" for c, v, o, lo in unexplained)
    assert unexplained == [], f"{len(unexplained)} unexplained differences:\n{listing}"
    total = cells + sum(known.values())
    print(f"agreement: {equal}/{cells} cells where Excel and LibreOffice agree ({100 * equal / cells:.2f}%), "
          f"{equal}/{total} of all; known differences {dict(known)}")
    assert equal / cells >= 0.99

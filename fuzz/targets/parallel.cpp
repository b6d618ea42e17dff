// The parallel conversion with 1, 2, 5 and 16 workers.
//
// Odd first byte: the rest drives a generator of well-formed worksheets, each
// with the CSV it must convert to, worked out here from the header comments;
// every worker count must give exactly that, whatever rows comments,
// instructions and a second sheetData hold.
// Even first byte: the rest is arbitrary worksheet XML. A chunk boundary can
// cut a malformed row differently from a single scan (an unclosed row, a cell
// cut in two), so equal results are only required when the bytes hold at
// most one row start and there is nothing to split.
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "../common.h"
#include "scan/parallel.h"
#include "xml/xml_names.h"

using namespace sheetmill;

namespace {

constexpr unsigned kWorkers[] = {1, 2, 5, 16};

// Raw item texts of the table, references and escapes undecoded.
constexpr std::string_view kItems[] = {
    "plain", "a,b", "say &quot;hi&quot;", "", "line&#10;break", "_x0041__xD83D__xDE00_", "tab\there", "fish &amp; chips",
};

// Pieces of XML character data; any sequence of them is a valid text node.
constexpr std::string_view kTextTokens[] = {
    "a", "Z", "7", " ", ",", "\"", "&quot;", "&amp;", "&lt;", "&gt;", "&apos;", "&#10;", "&#13;", "&#x41;",
    "&#233;", "&#x1F600;", "_x000D_", "_x0041_", "_xD83D__xDE00_", "\n", "\r\n", "\t", "\xC3\xA9", "\xE6\x97\xA5",
    "_x", "x", "_", "''", "_xDC00_", "_xD800_",
};

constexpr std::string_view kNumbers[] = {"0", "-42", "3.14", "1E+20", "46027.5", "1.0000000000000001E-3"};

SharedStrings table_of_items() {
    SharedStrings table;
    for (const std::string_view item : kItems) {
        table.spans.push_back({uint32_t(table.pool.size()), uint32_t(item.size())});
        table.pool.append(item.data(), item.size());
    }
    return table;
}

std::string column_name(unsigned index) {
    std::string name;
    for (++index; index != 0; index = (index - 1) / 26) name.insert(name.begin(), char('A' + (index - 1) % 26));
    return name;
}

// The field for a string value: ill-formed UTF-8 replaced, references, then
// escapes, then quoting.
std::string text_field(std::string_view raw) {
    const auto referenced = fuzz::decode_references(fuzz::replace_ill_formed(raw));
    FUZZ_CHECK(referenced.has_value());
    return fuzz::csv_field(fuzz::decode_escapes(*referenced));
}

// The field for a number or other value: ill-formed UTF-8 replaced, line
// ends, then references.
std::string value_field(std::string_view raw) {
    const auto decoded = fuzz::decode_references(fuzz::normalise_line_ends(fuzz::replace_ill_formed(raw)));
    FUZZ_CHECK(decoded.has_value());
    return fuzz::csv_field(*decoded);
}

// CDATA sections, each with the raw text meaning the same. None holds a line
// end, so that the text nodes around them can be normalised as one piece.
constexpr std::string_view kSections[][2] = {
    {"<![CDATA[a<b&c]]>", "a&lt;b&amp;c"}, {"<![CDATA[]]>", ""}, {"<![CDATA[]]]]>", "]]"},
    {"<![CDATA[&amp;]]>", "&amp;amp;"},    {"<![CDATA[</t></c>]]>", "&lt;/t></c>"}, {"<![CDATA[_x0041_]]>", "_x0041_"},
};

// A piece of character data as written in the XML, and as the raw text it
// stands for once line ends are normalised and sections read.
struct Text {
    std::string xml;
    std::string raw;
};

struct Generated {
    std::string xml;
    std::string csv;
};

class Generator {
public:
    Generator(fuzz::Reader& in, std::string prefix) : in_(in), p_(std::move(prefix)) {}

    Generated run() {
        const std::string ns = p_.empty() ? "xmlns=\"" + std::string(kNs) + "\""
                                          : "xmlns:" + p_.substr(0, p_.size() - 1) + "=\"" + std::string(kNs) + "\"";
        if (in_.flag()) out_.xml += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
        out_.xml += open("worksheet") + " " + ns + "><" + p_ + "dimension ref=\"A1\"/>";
        if (in_.flag()) out_.xml += open("cols") + "><" + p_ + "col min=\"1\" max=\"2\" width=\"9\"/></" + p_ + "cols>";
        // Rows that no XML reader sees: in comments, instructions and a
        // second sheetData after the sheet's own.
        const std::string decoy = open("sheetData") + ">" + open("row") + ">" + element("c", element("v", "9")) +
                                  close("row") + close("sheetData");
        if (in_.flag()) out_.xml += "<!-- " + decoy + " -->";
        out_.xml += open("sheetData") + ">";
        for (unsigned row = 1; !in_.done() && row <= 300; ++row) {
            if (in_.below(8) == 0) out_.xml += in_.flag() ? "<!-- " + decoy + " -->" : "<?pi " + decoy + "?>";
            write_row(row);
        }
        out_.xml += "</" + p_ + "sheetData>";
        if (in_.flag()) out_.xml += open("extLst") + ">" + decoy + close("extLst");
        if (in_.flag()) out_.xml += open("rowBreaks") + " count=\"1\"><" + p_ + "brk id=\"1\"/></" + p_ + "rowBreaks>";
        out_.xml += open("pageMargins") + " left=\"0.7\" right=\"0.7\"/></" + p_ + "worksheet>";
        return std::move(out_);
    }

private:
    static constexpr std::string_view kNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

    std::string open(std::string_view name) const { return "<" + p_ + std::string(name); }
    std::string close(std::string_view name) const { return "</" + p_ + std::string(name) + ">"; }
    std::string element(std::string_view name, std::string_view text) const {
        return open(name) + ">" + std::string(text) + close(name);
    }

    void space() {
        static constexpr std::string_view kBlanks[] = {"", "", "", "\n", "\n  ", " ", "\r\n\t"};
        out_.xml += kBlanks[in_.below(std::size(kBlanks))];
    }

    Text text() {
        Text t;
        // Line ends are normalised one text node at a time.
        std::string node;
        for (unsigned n = in_.below(6); n > 0; --n) {
            const unsigned token = in_.below(std::size(kTextTokens) + 2);
            if (token < std::size(kTextTokens)) {
                node += kTextTokens[token];
                continue;
            }
            if (token == std::size(kTextTokens)) {
                const auto& section = kSections[in_.below(std::size(kSections))];
                t.xml += node;
                t.raw += fuzz::normalise_line_ends(node);
                node.clear();
                t.xml += section[0];
                t.raw += section[1];
                continue;
            }
            // Raw input bytes, but for the two that would end or start markup.
            for (unsigned k = in_.below(9); k > 0; --k) {
                const char c = char(in_.byte());
                node.push_back(c == '<' ? 'L' : c == '&' ? 'A' : c);
            }
        }
        t.xml += node;
        t.raw += fuzz::normalise_line_ends(node);
        return t;
    }

    void write_row(unsigned row) {
        const unsigned shape = in_.below(8);
        std::string attributes;
        if (in_.flag()) attributes += " r=\"" + std::to_string(row) + "\"";
        if (in_.flag()) attributes += " spans=\"1:3\"";
        if (in_.flag()) attributes += " ht=\"15\" customHeight=\"1\" x14ac:dyDescent=\"0.25\"";
        space();
        if (shape == 0) {
            out_.xml += open("row") + attributes + "/>";
            out_.csv += "\n";
            return;
        }
        out_.xml += open("row") + attributes + ">";
        int last = -1;
        for (unsigned n = in_.below(7); n > 0; --n) {
            const unsigned step = 1 + (in_.below(4) == 0 ? in_.below(40) : 0);
            const int column = last + int(step);
            if (column > 16383) break;
            space();
            // A cell without a reference goes to the column after the last.
            write_cell(row, column, step != 1 || in_.flag());
            out_.csv.append(size_t(last < 0 ? column : column - last), ',');
            out_.csv += pending_;
            last = column;
        }
        space();
        out_.xml += close("row");
        out_.csv += "\n";
    }

    // Writes the cell's XML and leaves its field in pending_.
    void write_cell(unsigned row, int column, bool with_reference) {
        std::string attributes;
        std::string type;
        std::string content;
        pending_.clear();
        switch (in_.below(9)) {
            case 0: {
                const std::string_view number = kNumbers[in_.below(std::size(kNumbers))];
                content = element("v", number);
                pending_ = value_field(number);
                break;
            }
            case 1: {
                const unsigned index = in_.below(std::size(kItems) + 1);
                type = "s";
                content = element("v", std::to_string(index));
                if (index < std::size(kItems)) pending_ = text_field(kItems[index]);
                break;
            }
            case 2: {
                const bool value = in_.flag();
                type = "b";
                content = element("v", value ? "1" : "0");
                pending_ = value ? "TRUE" : "FALSE";
                break;
            }
            case 3: {
                const Text value = text();
                type = "str";
                content = open("f") + ">CONCAT(\"a\",B1)" + close("f");
                if (in_.flag()) content += "\n ";
                content += element("v", value.xml);
                pending_ = text_field(value.raw);
                break;
            }
            case 4: {
                const Text value = text();
                type = "inlineStr";
                const char* t_attributes = in_.flag() ? " xml:space=\"preserve\"" : "";
                content = open("is") + ">" + open("t") + t_attributes + ">" + value.xml + close("t") + close("is");
                pending_ = text_field(value.raw);
                break;
            }
            case 5: {
                const Text first = text(), second = text(), reading = text();
                type = "inlineStr";
                content = open("is") + ">" + open("r") + ">" + open("rPr") + "><" + p_ + "b/><" + p_ +
                          "sz val=\"11\"/>" + close("rPr") + element("t", first.xml) + close("r") + open("r") + ">" +
                          element("t", second.xml) + close("r") + open("rPh") + " sb=\"0\" eb=\"1\">" +
                          element("t", reading.xml) + close("rPh") + "<" + p_ + "phoneticPr fontId=\"1\"/>" +
                          close("is");
                pending_ = text_field(first.raw + second.raw);
                break;
            }
            case 6:
                attributes = " s=\"1\"";
                content = in_.flag() ? "" : open("f") + ">SUM(1,2)" + close("f");
                break;
            case 7: {
                static constexpr std::string_view kOthers[][2] = {
                    {"e", "#N/A"}, {"n", "12"}, {"d", "2024-01-01T00:00:00"}, {"e", "#DIV/0!"}};
                const auto& other = kOthers[in_.below(std::size(kOthers))];
                type = other[0];
                content = element("v", other[1]);
                pending_ = value_field(other[1]);
                break;
            }
            default: {
                const std::string_view number = kNumbers[in_.below(std::size(kNumbers))];
                content = open("f") + ">A1*2" + close("f") + element("v", number);
                pending_ = value_field(number);
                break;
            }
        }
        std::string reference;
        if (with_reference) reference = " r=\"" + column_name(unsigned(column)) + std::to_string(row) + "\"";
        std::string typed = type.empty() ? "" : " t=\"" + type + "\"";
        // Attribute order varies between writers.
        out_.xml += open("c") + (in_.flag() ? reference + attributes + typed : typed + attributes + reference);
        if (content.empty()) {
            out_.xml += "/>";
        } else {
            out_.xml += ">" + content + close("c");
        }
    }

    fuzz::Reader& in_;
    std::string p_;
    Generated out_;
    std::string pending_;
};

std::string convert(const fuzz::Exact& sheet, const SharedStrings& table, unsigned workers) {
    std::string result;
    convert_sheet_chunks(sheet.begin(), sheet.size, table, result, workers);
    return result;
}

// Row starts in the sheet; one more when a cell comes before the first,
// since those cells scan as an unclosed row would.
size_t row_starts(const fuzz::Exact& sheet) {
    const std::string_view prefix = root_prefix(sheet.begin(), sheet.size);
    const unsigned char* first = find_row_start(sheet.begin(), sheet.end(), prefix);
    size_t n = fuzz::holds_cell_start(sheet.begin(), first, prefix) ? 1 : 0;
    for (const unsigned char* p = first; p < sheet.end(); p = find_row_start(p + 1, sheet.end(), prefix)) {
        ++n;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const SharedStrings table = table_of_items();

    if (data[0] & 1) {
        fuzz::Reader in(data + 1, size - 1);
        static const std::string kPrefixes[] = {"", "x:", "ns0:"};
        const Generated sheet = Generator(in, kPrefixes[(data[0] >> 1) % 3]).run();
        const fuzz::Exact xml(sheet.xml);
        for (const unsigned workers : kWorkers) {
            const std::string result = convert(xml, table, workers);
            if (result != sheet.csv) {
                std::fprintf(stderr, "workers %u\nXML:\n%s\nexpected:\n%s\ngot:\n%s\n", workers, sheet.xml.c_str(),
                             sheet.csv.c_str(), result.c_str());
                FUZZ_CHECK(result == sheet.csv);
            }
        }
        return 0;
    }

    const fuzz::Exact xml(data + 1, size - 1);
    std::vector<std::string> results;
    for (const unsigned workers : kWorkers) {
        try {
            results.push_back(convert(xml, table, workers));
        } catch (const std::bad_alloc&) {
            return 0;
        } catch (const std::system_error&) {
            return 0;
        }
        FUZZ_CHECK(fuzz::quote_count(results.back()) % 2 == 0);
    }
    if (row_starts(xml) <= 1) {
        for (const std::string& result : results) FUZZ_CHECK(result == results[0]);
    }
    return 0;
}

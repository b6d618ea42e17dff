// Where a worksheet's rows stand: the content of the sheetData element that
// is a child of the root, in the spreadsheet main namespace, and within it
// the bytes outside comments, processing instructions and CDATA sections.
// Rows anywhere else (a second sheetData in an extension list, markup that
// a comment holds, elements of other namespaces) are no rows of the sheet.
//
// Both walks take the bytes as they arrive, so that a stream never holds
// more than the element or construct that the bytes end in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sheetmill {

// Finds the content of the root's sheetData child. Offsets are relative to
// the `data` of each call, which starts where the previous call's `consumed`
// left off.
class SheetDataStart {
public:
    enum class Status { more, found, none };
    struct Step {
        Status status = Status::more;
        size_t consumed = 0;  // more: leading bytes walked that need not be given again
        size_t content = 0;   // found: the first byte after sheetData's start tag
    };

    // `root_prefix`: the root element's own prefix, taken when the root
    // binds none to the main namespace.
    explicit SheetDataStart(std::string root_prefix) : root_prefix_(std::move(root_prefix)) {}

    // Walks [data, +size) on from the previous call; `final` when no bytes
    // follow. none: the root holds no sheetData with content (or the bytes
    // are not a document), so the sheet has no rows. Never reads outside the
    // bytes; throws only std::bad_alloc.
    Step walk(const unsigned char* data, size_t size, bool final);

    // The prefix of the sheetData found, under which its rows and cells are
    // read.
    const std::string& prefix() const { return prefix_; }

private:
    std::string root_prefix_;
    std::vector<std::string> prefixes_;
    std::string prefix_;
    size_t depth_ = 0;
};

// Walks the content of sheetData as it arrives: the constructs that hold no
// rows, and the end tag. Offsets are relative to the current `data`, whose
// start moves forward by what consume() is told.
class SheetDataBody {
public:
    explicit SheetDataBody(std::string prefix) : prefix_(std::move(prefix)) {}

    // Walks [data, +size) from where it stopped. Afterwards every byte before
    // limit() is known: inside a construct or not, and before the end tag.
    // The bytes may be fewer than those given before (limit() may then
    // exceed size), but never others.
    void walk(const unsigned char* data, size_t size, bool final);

    // Bytes known; the end tag's offset once it was found (rows stop there),
    // else the start of a construct not yet ended, or the bytes walked.
    size_t limit() const { return limit_; }
    bool ended() const { return ended_; }

    // The last row start ('<', prefix, "row", a name end) at q in [from, upto)
    // outside constructs, with its delimiter before `size`; `upto` when there
    // is none. Needs upto <= limit().
    size_t last_row_start(const unsigned char* data, size_t size, size_t from, size_t upto) const;

    // The first such row start in [from, upto), or upto.
    size_t first_row_start(const unsigned char* data, size_t size, size_t from, size_t upto) const;

    // The first `n` bytes are gone: offsets move down by n (n <= limit()).
    void consume(size_t n);

    const std::string& prefix() const { return prefix_; }

private:
    bool inside_construct(size_t q) const;

    std::string prefix_;
    // Constructs ended within the bytes kept, [open, close) in order.
    std::vector<std::pair<size_t, size_t>> constructs_;
    size_t limit_ = 0;
    bool ended_ = false;
};

}  // namespace sheetmill

// One call's conversion: file to archive to CSV text to a Python bytes object.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "archive/zip.h"
#include "pipeline/stream.h"

namespace sheetmill {

// An open regular file and its size, for reading it whole into a buffer the
// caller provides. Throws Failure (unreadable) "cannot open " + path when it
// cannot be opened or is a directory, std::length_error (the standard vector
// text) when it cannot be sized (a pipe). Opening never waits for a FIFO's
// writer. Needs no Python; the caller decides about the lock.
class OpenFile {
public:
    explicit OpenFile(const std::filesystem::path& path);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    size_t size() const { return size_; }
    // Reads size() bytes into `out`. Throws Failure (unreadable) "read error"
    // when fewer arrive.
    void read_into(unsigned char* out);

private:
    int fd_ = -1;
    size_t size_ = 0;
};

// Reads the whole file, with OpenFile's failures; an empty file gives an
// empty buffer.
ByteBuffer read_file(const std::filesystem::path& path);

// The CSV of a conversion as a Python bytes object, grown as the pieces
// arrive. Large reallocations move pages instead of copying them, and pages
// not yet written cost no memory, so doubling the room keeps the peak near the
// CSV's size. append() runs without the interpreter lock and takes it only to
// resize; finish() and the destructor need it held. Allocation failure throws
// std::bad_alloc (MemoryError in Python).
class GrowingBytes {
public:
    GrowingBytes() = default;
    ~GrowingBytes();
    GrowingBytes(const GrowingBytes&) = delete;
    GrowingBytes& operator=(const GrowingBytes&) = delete;

    void append(std::string_view piece);
    pybind11::bytes finish();

private:
    void resize(size_t wanted);

    PyObject* object_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Appends the CSV text of the archive's first worksheet to `result` through
// convert_stream (see pipeline/stream.h), which gives the failures; `result`
// is unchanged on failure. `workers` and `window` as ConvertRequest's. Needs
// no Python and may run without the lock.
void convert_archive(const unsigned char* archive, size_t archive_size, std::string& result, unsigned workers = 0,
                     size_t window = 0);

// The function behind _sheetmill.convert. Called with the interpreter lock
// held; reads the file under it, releases it for the archive and conversion
// work, and holds it again when it returns or throws.
pybind11::bytes convert(const std::filesystem::path& path);

}  // namespace sheetmill

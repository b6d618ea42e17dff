// One call's conversion without Python: a file read whole, an archive in
// memory to its first worksheet's CSV text. The Python side is to_python.h.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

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

// Appends the CSV text of the archive's first worksheet to `result` through
// convert_stream (see pipeline/stream.h), which gives the failures; `result`
// is unchanged on failure. `workers` and `window` as ConvertRequest's. Needs
// no Python and may run without the lock.
void convert_archive(const unsigned char* archive, size_t archive_size, std::string& result, unsigned workers = 0,
                     size_t window = 0);

}  // namespace sheetmill

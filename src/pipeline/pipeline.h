// One call's conversion: file to archive to CSV text to a Python bytes object.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "archive/zip.h"
#include "pipeline/stream.h"

namespace sheetmill {

// Reads the whole file. Throws std::runtime_error "cannot open " + path when it
// cannot be opened or is a directory, std::length_error (the standard vector
// text) when it cannot be sized (a pipe), "read error" when fewer bytes arrive
// than its size promised. Opening never waits for a FIFO's writer. Needs no
// Python; the caller decides about the lock.
ByteBuffer read_file(const std::filesystem::path& path);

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

// One call's conversion: file to archive to CSV text to a Python bytes object.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "archive/zip.h"
#include "sheet/shared_strings.h"

namespace sheetmill {

// Reads the whole file. Throws std::runtime_error "cannot open " + path when it
// cannot be opened or is a directory, std::length_error (the standard vector
// text) when it cannot be sized (a pipe), "read error" when fewer bytes arrive
// than its size promised. Opening never waits for a FIFO's writer. Needs no
// Python; the caller decides about the lock.
ByteBuffer read_file(const std::filesystem::path& path);

// What a conversion needs from the archive, owned: the worksheet XML and the
// shared-string table. Neither borrows from the archive buffer.
struct WorkbookParts {
    ByteBuffer sheet;
    SharedStrings table;
};

// Finds and inflates xl/worksheets/sheet1.xml and, when larger than 64 bytes,
// xl/sharedStrings.xml (on a second thread when it is large, so that both
// inflate at once). A missing, small or undecodable shared-strings member
// gives an empty table. Throws std::runtime_error "sheet1.xml not found" or
// "decompress failed"; std::bad_alloc.
WorkbookParts inflate_workbook(const unsigned char* archive, size_t archive_size);

// Appends the CSV text of the archive's first worksheet to `result`. Throws as
// inflate_workbook and convert_sheet_chunks do. `workers` as for
// convert_sheet_chunks. Needs no Python and may run without the lock.
void convert_archive(const unsigned char* archive, size_t archive_size, std::string& result, unsigned workers = 0);

// The function behind _sheetmill.convert. Called with the interpreter lock
// held; reads the file under it, releases it for the archive and conversion
// work, and holds it again when it returns or throws.
pybind11::bytes convert(const std::filesystem::path& path);

}  // namespace sheetmill

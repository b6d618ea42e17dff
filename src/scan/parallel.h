// The whole worksheet to CSV on parallel threads, split at row starts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "scan/chunk_scanner.h"
#include "cells/shared_strings.h"

namespace sheetmill {

constexpr unsigned kMaxWorkers = 16;

// Position of the first row start ('<', prefix, "row", then a blank, '/' or
// '>') at or after `from`, or `end` when there is none. A row start needs one
// more byte after its delimiter; the search gives up at the first '<' that is
// too close to the end for that.
const unsigned char* find_row_start(const unsigned char* from, const unsigned char* end,
                                    std::string_view prefix = {});

// Workers for a platform reporting `hardware_threads` (0: unknown): 4 when
// unknown, else that number capped at kMaxWorkers.
unsigned worker_count(unsigned hardware_threads);

// worker_count(std::thread::hardware_concurrency()).
unsigned worker_count();

// Splits the content of the worksheet's sheetData (see scan/sheet_data.h)
// into `workers` ranges of about equal byte length, each moved forward to
// the next row start outside comments, processing instructions and CDATA
// sections. Entry 0 is the first byte of the content, the last its end (the
// end tag, or the end of the bytes); every entry is the end of the bytes
// when the root holds no sheetData with content. `prefix` receives the
// prefix of sheetData's elements.
ChunkBounds split_chunks(const unsigned char* sheet, size_t sheet_size, unsigned workers, std::string& prefix);

// Scans the whole worksheet XML on `workers` threads and returns the CSV text
// of each chunk in chunk order (their concatenation is the sheet's CSV). A
// large sheet is cut into several chunks per thread, each thread scanning a
// run of consecutive ones, so that no output string grows huge; the threads,
// failures and worker count as for convert_sheet_chunks.
std::vector<std::string> scan_sheet_chunks(const unsigned char* sheet, size_t sheet_size, const SharedStrings& table,
                                           unsigned workers = 0);

// Appends the CSV text of the whole worksheet XML to `result`, scanning one
// chunk per thread (`workers` of them, 1 to kMaxWorkers; 0 means
// worker_count()). The element prefix is taken from the root element. The
// result does not depend on the worker count for a well-formed worksheet.
// Only the rows of the root's sheetData are read.
// Returns after every thread it started has been joined. Throws
// std::system_error when a thread cannot be started and std::bad_alloc when
// memory runs out, in a worker or here; the first failure, in chunk order, is
// rethrown once all started workers are joined, and `result` is then left
// unchanged.
void convert_sheet_chunks(const unsigned char* sheet, size_t sheet_size, const SharedStrings& table,
                          std::string& result, unsigned workers = 0);

}  // namespace sheetmill

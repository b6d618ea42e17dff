/*
 * Converts a worksheet to CSV on several threads. split_chunks locates sheetData's content and
 * cuts it into byte ranges that begin at row starts. scan_sheet_chunks then has each thread scan a
 * run of consecutive ranges into strings of their own, and convert_sheet_chunks appends those
 * strings in chunk order. Every worker shares the bounds, the output vector, the table and the
 * prefix by reference, and each worker passes only its own chunk indices.
 */
#include "scan/parallel.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "scan/sheet_data.h"
#include "xml/xml_names.h"

namespace sheetmill {

namespace {

// XML bytes per output string, and a cap on the strings per worker.
constexpr uint64_t kChunkBytes = 2 << 20;
// With the per-worker count clamped to 1..1024, a run on kMaxWorkers threads has at most 16384
// chunks.
constexpr uint64_t kMaxChunksPerWorker = 1024;

template <bool Prefixed>
const unsigned char* find_row_start_in(const unsigned char* from, const unsigned char* end, std::string_view given) {
    const std::string_view prefix = Prefixed ? given : std::string_view();
    const size_t plen = prefix.size();
    for (const unsigned char* p = from; p < end;) {
        const unsigned char* q = find_byte(p, end, '<');
        // Giving up once no more than plen+5 bytes remain keeps '<', the prefix, "row", the
        // delimiter and one more byte in range, so q[plen+4] is readable. Any later '<' is closer
        // to the end, so none of them can match either.
        if (q == nullptr || size_t(end - q) <= plen + 5) return end;
        if (name_at(q + 1, end, prefix, "row") && is_row_delimiter(q[plen + 4])) return q;
        p = q + 1;
    }
    return end;
}

}  // namespace

const unsigned char* find_row_start(const unsigned char* from, const unsigned char* end, std::string_view prefix) {
    return prefix.empty() ? find_row_start_in<false>(from, end, prefix) : find_row_start_in<true>(from, end, prefix);
}

unsigned worker_count(unsigned hardware_threads) {
    if (hardware_threads == 0) return 4;
    return hardware_threads < kMaxWorkers ? hardware_threads : kMaxWorkers;
}

unsigned worker_count() { return worker_count(std::thread::hardware_concurrency()); }

ChunkBounds split_chunks(const unsigned char* sheet, size_t sheet_size, unsigned workers, std::string& prefix) {
    const unsigned char* end = sheet + sheet_size;
    // There are workers + 1 entries, each starting as the end of the bytes, so the early return
    // gives every chunk an empty range.
    ChunkBounds bounds(size_t(workers) + 1, end);
    SheetDataStart start{std::string(root_prefix(sheet, sheet_size))};
    const SheetDataStart::Step step = start.walk(sheet, sheet_size, true);
    prefix = start.prefix();
    if (step.status != SheetDataStart::Status::found) return bounds;
    const unsigned char* content = sheet + step.content;
    const size_t size = sheet_size - step.content;
    SheetDataBody body(prefix);
    body.walk(content, size, true);
    const size_t length = body.limit();
    bounds[0] = content;
    uint64_t offset = 0;
    for (unsigned k = 1; k <= workers; ++k) {
        offset += length;
        // Target k is k*length/workers, taken from the running sum so the remainder spreads over
        // all chunks. With length 10 and 4 workers the targets are 2, 5 and 7, and the last bound
        // is 10. The last bound is the content's end, not a row start.
        bounds[k] = content + (k == workers ? length : body.first_row_start(content, size, size_t(offset / workers), length));
    }
    return bounds;
}

std::vector<std::string> scan_sheet_chunks(const unsigned char* sheet, size_t sheet_size, const SharedStrings& table,
                                           unsigned workers) {
    if (workers == 0) workers = worker_count();
    if (workers > kMaxWorkers) workers = kMaxWorkers;
    std::string prefix;
    // Each worker scans a run of consecutive chunks of about kChunkBytes, each
    // into a string of its own. A string that outgrows its reservation (shared
    // strings can make the CSV far longer than its XML) is copied as it grows;
    // small strings keep that copy, and the memory it briefly doubles, small.
    const unsigned per_worker = unsigned(
        std::clamp<uint64_t>(uint64_t(sheet_size) / (uint64_t(workers) * kChunkBytes), 1, kMaxChunksPerWorker));
    // A 100 MiB sheet on 4 workers gives 104857600 / 8388608 = 12 chunks per worker, 48 in all.
    // Any sheet under 8 MiB gives 1 chunk per worker.
    const ChunkBounds bounds = split_chunks(sheet, sheet_size, workers * per_worker, prefix);
    std::vector<std::string> outputs(size_t(workers) * per_worker);
    // A worker cannot throw across its thread; its failure waits here until
    // every worker has been joined.
    std::vector<std::exception_ptr> failures(workers);
    std::vector<std::thread> threads;
    threads.reserve(workers);
    std::exception_ptr start_failure;

    for (unsigned i = 0; i < workers; ++i) {
        try {
            // Worker i scans chunks i*per_worker through (i+1)*per_worker - 1. It captures this
            // frame's locals by reference, so it must be joined before they go.
            threads.emplace_back([&, i] {
                try {
                    for (unsigned c = i * per_worker; c < (i + 1) * per_worker; ++c) {
                        scan_chunk(ChunkTask{c, &table, bounds, outputs, prefix});
                    }
                } catch (...) {
                    failures[i] = std::current_exception();
                }
            });
        } catch (...) {
            // emplace_back throws when a thread cannot start. The workers already started are
            // still joined below before this failure is rethrown.
            start_failure = std::current_exception();
            break;
        }
    }
    // Joining must come first: destroying a joinable std::thread during unwinding calls
    // std::terminate.
    for (std::thread& thread : threads) thread.join();
    if (start_failure) std::rethrow_exception(start_failure);
    // Failures are checked in worker order, so the lowest-numbered failing worker wins, not the
    // earliest in time.
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }

    return outputs;
}

void convert_sheet_chunks(const unsigned char* sheet, size_t sheet_size, const SharedStrings& table,
                          std::string& result, unsigned workers) {
    const std::vector<std::string> outputs = scan_sheet_chunks(sheet, sheet_size, table, workers);
    size_t total = 0;
    for (const std::string& output : outputs) total += output.size();
    // Appending starts only after the scan has returned, so a throw from the scan leaves result
    // untouched.
    result.reserve(result.size() + total + 1);
    for (const std::string& output : outputs) result.append(output);
}

}  // namespace sheetmill

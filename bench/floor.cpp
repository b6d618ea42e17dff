// The least work any converter of the first worksheet has to do: read the file
// and inflate xl/worksheets/sheet1.xml and xl/sharedStrings.xml. It scans no
// XML and writes no CSV, so its time is a bound no converter can go below.
//
// The two members inflate on two threads at once: a converter may overlap
// them too, so a sequential floor would not be a true bound on two cores.
//
// The stream floor (--stream) is the least work of a converter that never
// holds the worksheet whole: the shared strings inflated whole as before, on
// a second thread, while the worksheet is decoded by ISA-L into one reused
// 1 MiB window. Streaming converters are bounded by this one instead.
//
//   floor [--stream] FILE.xlsx   prints the inflated sizes; exit 1 if a member is missing
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <isa-l/igzip_lib.h>

#include "archive/zip.h"

namespace {

sheetmill::ByteBuffer read_whole(const char* path) {
    sheetmill::ByteBuffer buffer;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size <= 0) {
        if (fd >= 0) ::close(fd);
        return buffer;
    }
    buffer.bytes.reset(new unsigned char[size_t(info.st_size)]);
    buffer.size = size_t(info.st_size);
    size_t done = 0;
    while (done < buffer.size) {
        const ssize_t got = ::read(fd, buffer.bytes.get() + done, buffer.size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            buffer.bytes.reset();
            buffer.size = 0;
            break;
        }
        done += size_t(got);
    }
    ::close(fd);
    return buffer;
}

// Decodes the member into one reused window; the bytes produced, or 0 on
// failure.
size_t decode_into_window(const sheetmill::ArchiveEntry& entry) {
    if (entry.method == 0) return entry.uncompressed_size <= entry.available ? size_t(entry.uncompressed_size) : 0;
    if (entry.compressed_size > entry.available || entry.compressed_size > UINT32_MAX) return 0;
    constexpr size_t kWindow = size_t(1) << 20;
    std::unique_ptr<unsigned char[]> window(new unsigned char[kWindow]);
    std::unique_ptr<inflate_state> state(new inflate_state);
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_DEFLATE;
    state->next_in = const_cast<unsigned char*>(entry.data);
    state->avail_in = uint32_t(entry.compressed_size);
    size_t total = 0;
    while (state->block_state != ISAL_BLOCK_FINISH) {
        state->next_out = window.get();
        state->avail_out = uint32_t(kWindow);
        if (isal_inflate(state.get()) < 0) return 0;
        const size_t produced = kWindow - state->avail_out;
        if (produced == 0 && state->block_state != ISAL_BLOCK_FINISH) return 0;
        total += produced;
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const bool stream = argc == 3 && std::strcmp(argv[1], "--stream") == 0;
    if (argc != 2 && !stream) {
        std::fprintf(stderr, "usage: %s [--stream] FILE.xlsx\n", argv[0]);
        return 2;
    }
    if (stream) ++argv;
    const sheetmill::ByteBuffer file = read_whole(argv[1]);
    if (file.empty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const auto sheet_entry = sheetmill::find_entry(file.data(), file.size, "xl/worksheets/sheet1.xml");
    const auto strings_entry = sheetmill::find_entry(file.data(), file.size, "xl/sharedStrings.xml");
    if (!sheet_entry.found) {
        std::fprintf(stderr, "no xl/worksheets/sheet1.xml in %s\n", argv[1]);
        return 1;
    }

    sheetmill::ByteBuffer strings;
    std::thread strings_thread;
    if (strings_entry.found) {
        strings_thread = std::thread([&] { strings = sheetmill::inflate_entry(strings_entry); });
    }
    size_t sheet_size = 0;
    if (stream) {
        sheet_size = decode_into_window(sheet_entry);
    } else {
        sheet_size = sheetmill::inflate_entry(sheet_entry).size;
    }
    if (strings_thread.joinable()) strings_thread.join();

    if (sheet_size == 0 || (strings_entry.found && strings.empty())) {
        std::fprintf(stderr, "inflating %s failed\n", argv[1]);
        return 1;
    }
    std::printf("sheet1.xml %zu bytes, sharedStrings.xml %zu bytes\n", sheet_size, strings.size);
    return 0;
}

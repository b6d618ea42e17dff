// The least work any converter of the first worksheet has to do: read the file
// and inflate xl/worksheets/sheet1.xml and xl/sharedStrings.xml. It scans no
// XML and writes no CSV, so its time is a bound no converter can go below.
//
// The two members inflate on two threads at once: a converter may overlap
// them too, so a sequential floor would not be a true bound on two cores.
//
//   floor FILE.xlsx   prints the inflated sizes; exit 1 if a member is missing
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE.xlsx\n", argv[0]);
        return 2;
    }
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
    const sheetmill::ByteBuffer sheet = sheetmill::inflate_entry(sheet_entry);
    if (strings_thread.joinable()) strings_thread.join();

    if (sheet.empty() || (strings_entry.found && strings.empty())) {
        std::fprintf(stderr, "inflating %s failed\n", argv[1]);
        return 1;
    }
    std::printf("sheet1.xml %zu bytes, sharedStrings.xml %zu bytes\n", sheet.size, strings.size);
    return 0;
}

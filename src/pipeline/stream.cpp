#include "pipeline/stream.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "archive/inflate_stream.h"
#include "archive/zip.h"
#include "xml/encoding.h"
#include "scan/parallel.h"
#include "scan/row_order.h"
#include "scan/sheet_data.h"
#include "cells/shared_strings.h"
#include "xml/xml_names.h"

namespace sheetmill {
namespace {

// A shared-strings member this small cannot hold an item worth a lookup.
constexpr uint64_t kMinSharedStringsSize = 64;

// Below this compressed size a thread of its own costs more than it saves.
constexpr uint64_t kConcurrentStringsSize = 1 << 20;

// Windows in flight (decoded, not yet delivered) per thread: enough that a
// scanner always finds one waiting while the decoder fills the next.
constexpr unsigned kSlotsPerWorker = 2;
constexpr unsigned kMaxSlots = 24;

std::string basename_of(const std::string& member) {
    const size_t slash = member.find_last_of('/');
    return slash == std::string::npos ? member : member.substr(slash + 1);
}

// Texts past what the table's 32-bit offsets reach would be wrong, not lost.
// A damaged table is an error: indices written in place of texts would look
// like data.
SharedStrings load_shared_strings(const ArchiveEntry& entry, const std::string& member) {
    const uint64_t ratio_bound = entry.compressed_size > (UINT64_MAX - kSharedStringsFloor) / kSharedStringsRatio
                                     ? UINT64_MAX
                                     : kSharedStringsFloor + kSharedStringsRatio * entry.compressed_size;
    // Sizes in the directory may be wrong either way, so the bound caps the
    // room given to the decoder, and only output that needs more than the
    // bound is refused.
    ArchiveEntry capped = entry;
    capped.uncompressed_size = std::min(entry.uncompressed_size, ratio_bound);
    MemberFailure failure = MemberFailure::none;
    ByteBuffer xml = inflate_entry(capped, &failure);
    if (failure == MemberFailure::checksum) throw ChecksumMismatch();
    if (failure == MemberFailure::room && capped.uncompressed_size < entry.uncompressed_size) {
        throw InputLimitExceeded(basename_of(member) + " inflates to more than " + std::to_string(ratio_bound) +
                                 " bytes, the limit for its compressed size (64 MiB + " +
                                 std::to_string(kSharedStringsRatio) + " times that)");
    }
    if (failure != MemberFailure::none) throw Undecodable();
    const DetectedEncoding encoding = detect_encoding(xml.data(), xml.size);
    if (encoding.encoding == Encoding::unsupported) {
        throw UnreadEncoding(member, basename_of(member), encoding.declared);
    }
    // UTF-16 needs at most 1.5 bytes of UTF-8 per byte, a single-byte
    // encoding 3 (windows-1252's euro sign): the ratio bound above, on the
    // member, bounds this too.
    xml = transcode_whole(std::move(xml), encoding);
    const uint64_t xml_size = xml.size;
    const std::string_view prefix = root_prefix(xml.data(), xml.size);
    // The texts are kept in the member's own buffer and never outgrow it but
    // for CDATA sections spelled longer; those may not pass its size either.
    const uint64_t pool_limit = std::min<uint64_t>(UINT32_MAX, xml_size);
    SharedStrings table = parse_shared_strings(std::move(xml), prefix, pool_limit, kMaxSharedStringXml);
    if (table.too_large) {
        if (pool_limit == UINT32_MAX) throw InputLimitExceeded(basename_of(member) + " too large");
        throw InputLimitExceeded(basename_of(member) + ": CDATA texts spelled out pass the size of the XML (" +
                                 std::to_string(xml_size) + " bytes)");
    }
    if (table.item_too_long) {
        throw InputLimitExceeded(basename_of(member) + ": a string passes the limit of " +
                                 std::to_string(kMaxSharedStringXml) + " bytes of XML text");
    }
    return table;
}

// Root elements of the parts whose cells stand in sheetData.
bool is_sheet_root(const unsigned char* root, const unsigned char* end, std::string_view prefix) {
    for (const std::string_view name : {std::string_view("worksheet"), std::string_view("dialogsheet"),
                                        std::string_view("macrosheet")}) {
        const unsigned char* after = root + 1 + prefix.size() + name.size();
        if (after < end && name_at(root + 1, end, prefix, name) && is_name_end(*after)) return true;
    }
    return false;
}

// The width that the first <dimension ref="A1:E20"> start tag in [data,
// +size) names (5 here: the last column of its range, or of its one cell),
// or -1 when there is none or it is unreadable. The tag is a writer's claim
// about the cells, taken as a hint only.
int64_t dimension_width(const unsigned char* data, size_t size, std::string_view prefix) {
    const unsigned char* end = data + size;
    const unsigned char* p = data;
    constexpr std::string_view name = "dimension";
    while (p < end) {
        p = static_cast<const unsigned char*>(std::memchr(p, '<', size_t(end - p)));
        if (p == nullptr) return -1;
        const unsigned char* after = p + 1 + prefix.size() + name.size();
        if (after >= end || !name_at(p + 1, end, prefix, name) || !is_name_end(*after)) {
            ++p;
            continue;
        }
        const unsigned char* gt = static_cast<const unsigned char*>(std::memchr(after, '>', size_t(end - after)));
        if (gt == nullptr) return -1;
        for (const unsigned char* a = after; a + 5 < gt; ++a) {
            if (!is_xml_space(a[0]) || a[1] != 'r' || a[2] != 'e' || a[3] != 'f') continue;
            const unsigned char* q = attribute_quote(a + 4, gt);
            if (q == nullptr) continue;
            const unsigned char quote = *q++;
            const unsigned char* close = static_cast<const unsigned char*>(std::memchr(q, quote, size_t(gt - q)));
            if (close == nullptr) return -1;
            const unsigned char* colon = static_cast<const unsigned char*>(std::memchr(q, ':', size_t(close - q)));
            const unsigned char* last = colon != nullptr ? colon + 1 : q;
            while (last < close && *last == '$') ++last;
            uint32_t column = 0;
            for (; last < close && *last >= 'A' && *last <= 'Z'; ++last) {
                column = column * 26 + uint32_t(*last - 0x40);
                if (column > 16384) return -1;
            }
            return column == 0 ? -1 : int64_t(column);
        }
        return -1;
    }
    return -1;
}

// Turns the bytes of the stream, as they arrive, into windows of whole rows.
class RowCutter {
public:
    struct Decision {
        size_t drop = 0;   // leading bytes that no chunk holds
        size_t take = 0;   // then this many bytes form a chunk (0: none)
        bool more = false; // no decision without more bytes: keep all after `drop`
    };

    // `dimension` receives the width of the sheet's <dimension ref> when
    // one is seen before the first row (see dimension_width).
    RowCutter(bool require_sheet_root, int64_t& dimension)
        : require_sheet_root_(require_sheet_root), dimension_(dimension) {}

    // [data, data + size) are the bytes not yet consumed, `final` when the
    // stream has no more. Bytes after drop + take are carried to the next call.
    // Windows hold the content of the root's sheetData only, cut at row
    // starts outside comments, processing instructions and CDATA sections.
    // Throws NotASheet when a sheet root is required and the bytes have none.
    Decision decide(const unsigned char* data, size_t size, bool final) {
        Decision d;
        if (done_) {
            // Past sheetData: the rest is decoded (and checked), not read.
            d.drop = size;
            d.more = !final;
            return d;
        }
        if (!started_) {
            if (!settled_) {
                // The prolog is bounded: past kMaxProlog bytes the answer is
                // taken from what has arrived.
                const bool enough = final || size >= kMaxProlog;
                if (!enough && !root_prefix_settled(data, size)) {
                    d.more = true;
                    return d;
                }
                prefix_ = std::string(root_prefix(data, size));
                if (require_sheet_root_) {
                    const unsigned char* root = root_start(data, size);
                    // The whole start tag is read for its namespace declarations.
                    if (root != nullptr && !enough && std::memchr(root, '>', size_t(data + size - root)) == nullptr) {
                        d.more = true;
                        return d;
                    }
                    if (root == nullptr || !is_sheet_root(root, data + size, prefix_)) throw NotASheet();
                    start_.emplace(prefix_);
                    prefix_ = declared_main_prefix(root, data + size, prefix_);
                } else {
                    start_.emplace(prefix_);
                }
                settled_ = true;
            }
            const SheetDataStart::Step step = start_->walk(data, size, final);
            const bool found = step.status == SheetDataStart::Status::found;
            // The prolog's bytes are searched as they go; a tag cut by the
            // bytes dropped below is missed, and the width measured instead.
            if (dimension_ < 0) dimension_ = dimension_width(data, found ? step.content : step.consumed, prefix_);
            if (step.status == SheetDataStart::Status::none) {
                done_ = true;
                d.drop = size;
                d.more = !final;
                return d;
            }
            if (!found) {
                d.drop = step.consumed;
                d.more = true;
                return d;
            }
            started_ = true;
            prefix_ = start_->prefix();
            body_.emplace(prefix_);
            d.drop = step.content;
        }
        const unsigned char* body = data + d.drop;
        const size_t rest = size - d.drop;
        body_->walk(body, rest, final);
        if (body_->ended()) {
            if (body_->limit() > rest) {
                // The end tag lies past these bytes (seen in a longer offer).
                d.more = true;
                return d;
            }
            d.take = body_->limit();
            done_ = true;
            return d;
        }
        if (final) {
            d.take = rest;
            return d;
        }
        const size_t upto = std::min(body_->limit(), rest);
        const size_t cut = body_->last_row_start(body, rest, 1, upto);
        d.take = cut < upto ? cut : 0;
        d.more = d.take == 0;
        body_->consume(d.take);
        return d;
    }

    std::string_view prefix() const { return prefix_; }

private:
    std::string prefix_;
    bool require_sheet_root_;
    int64_t& dimension_;
    bool settled_ = false;
    bool started_ = false;
    bool done_ = false;
    std::optional<SheetDataStart> start_;
    std::optional<SheetDataBody> body_;
};

// The worksheet member's bytes in order as UTF-8, from its DEFLATE stream or
// its stored bytes, transcoded when its start shows another encoding. Reads
// as InflateStream::read does: a call fills its room unless the member ends
// or fails, and a failing call produces nothing. Between calls it holds the
// start of the member while its encoding is found, the transcoder's state
// (a split code unit, a high surrogate) and UTF-8 made but not yet handed
// out, less than Transcoder::max_output of one read's room.
class SheetSource {
public:
    SheetSource(const ArchiveEntry& entry, const std::string& member) : entry_(entry), member_(member) {
        if (entry.method != 0) {
            inflate_.reset(new InflateStream(entry));
        } else if (entry.uncompressed_size == 0 || entry.uncompressed_size > entry.available) {
            stored_failed_ = true;
        }
    }

    // Throws UnreadEncoding for a member in an encoding not read here.
    InflateStream::Status read(unsigned char* out, size_t room, size_t& produced) {
        produced = 0;
        if (!detected_) detect();
        while (produced < room) {
            if (pending_at_ < pending_.size()) {
                const size_t n = std::min(room - produced, pending_.size() - pending_at_);
                std::memcpy(out + produced, pending_.data() + pending_at_, n);
                pending_at_ += n;
                produced += n;
                continue;
            }
            if (raw_status_ == InflateStream::Status::failed) {
                produced = 0;
                return raw_status_;
            }
            if (raw_status_ == InflateStream::Status::finished) return InflateStream::Status::finished;
            if (!transcoding_) {
                size_t got = 0;
                raw_status_ = raw_read(out + produced, room - produced, got);
                produced += got;
                continue;
            }
            // At most a stage of input per round, so that what is made but
            // not handed out stays bounded whatever the room.
            const size_t ask = std::min(room - produced, kStage);
            if (stage_.size() < ask) stage_.resize(ask);
            size_t got = 0;
            raw_status_ = raw_read(stage_.data(), ask, got);
            pending_.resize(Transcoder::max_output(got));
            size_t made = transcoder_.feed(stage_.data(), got, reinterpret_cast<unsigned char*>(pending_.data()));
            if (raw_status_ == InflateStream::Status::finished) {
                made += transcoder_.finish(reinterpret_cast<unsigned char*>(pending_.data()) + made);
            }
            pending_.resize(made);
            pending_at_ = 0;
        }
        if (raw_status_ == InflateStream::Status::finished && pending_at_ == pending_.size()) {
            return InflateStream::Status::finished;
        }
        return InflateStream::Status::more;
    }

    bool checksum_failed() const { return checksum_failed_; }

private:
    static constexpr size_t kStage = size_t(1) << 16;

    InflateStream::Status raw_read(unsigned char* out, size_t room, size_t& produced) {
        if (inflate_) {
            const InflateStream::Status status = inflate_->read(out, room, produced);
            checksum_failed_ = inflate_->checksum_failed();
            return status;
        }
        produced = 0;
        if (stored_failed_) return InflateStream::Status::failed;
        const uint64_t left = entry_.uncompressed_size - stored_at_;
        const size_t n = size_t(std::min<uint64_t>(left, room));
        const unsigned char* from = entry_.data + stored_at_;
        crc_ = crc32_of(crc_, from, n);
        stored_at_ += n;
        if (stored_at_ == entry_.uncompressed_size) {
            if (crc_ != entry_.crc32) {
                checksum_failed_ = true;
                stored_failed_ = true;
                return InflateStream::Status::failed;
            }
            std::memcpy(out, from, n);
            produced = n;
            return InflateStream::Status::finished;
        }
        std::memcpy(out, from, n);
        produced = n;
        return InflateStream::Status::more;
    }

    // Reads the member's start until its encoding is known, and keeps it to
    // be handed out first.
    void detect() {
        detected_ = true;
        pending_.resize(kEncodingHead);
        size_t have = 0;
        // The whole head at once: what the decision does not need is handed
        // out first all the same.
        while (raw_status_ == InflateStream::Status::more && have < kEncodingHead) {
            size_t got = 0;
            raw_status_ = raw_read(reinterpret_cast<unsigned char*>(pending_.data()) + have, kEncodingHead - have, got);
            have += got;
        }
        pending_.resize(have);
        if (raw_status_ == InflateStream::Status::failed) return;
        const DetectedEncoding found =
            detect_encoding(reinterpret_cast<const unsigned char*>(pending_.data()), pending_.size());
        if (found.encoding == Encoding::unsupported) {
            throw UnreadEncoding(member_, basename_of(member_), found.declared);
        }
        pending_at_ = std::min(found.skip, pending_.size());
        if (found.encoding == Encoding::utf8) return;
        transcoding_ = true;
        transcoder_ = Transcoder(found.encoding);
        const std::string head = pending_.substr(pending_at_);
        pending_.resize(Transcoder::max_output(head.size()));
        size_t made = transcoder_.feed(reinterpret_cast<const unsigned char*>(head.data()), head.size(),
                                       reinterpret_cast<unsigned char*>(pending_.data()));
        if (raw_status_ == InflateStream::Status::finished) {
            made += transcoder_.finish(reinterpret_cast<unsigned char*>(pending_.data()) + made);
        }
        pending_.resize(made);
        pending_at_ = 0;
    }

    ArchiveEntry entry_;
    std::string member_;
    std::unique_ptr<InflateStream> inflate_;
    bool stored_failed_ = false;
    uint64_t stored_at_ = 0;
    uint32_t crc_ = 0;
    bool checksum_failed_ = false;
    InflateStream::Status raw_status_ = InflateStream::Status::more;
    bool detected_ = false;
    bool transcoding_ = false;
    Transcoder transcoder_{Encoding::utf8};
    std::string pending_;
    size_t pending_at_ = 0;
    std::vector<unsigned char> stage_;
};

struct Slot {
    std::unique_ptr<unsigned char[]> buffer;  // decoded windows only
    size_t capacity = 0;
    ChunkBounds bounds{nullptr, nullptr};
    std::vector<std::string> outputs{1};
    bool scanned = false;
    // A piece of this window's CSV that its scan hands on before the scan
    // ends; the scanning thread waits until it is delivered.
    std::string* pending = nullptr;
    // A reordering run's window as rewritten, rows in order.
    std::string rewritten;
    // A rectangle's rows in the window, and what of it was delivered.
    RowTally tally;
    uint64_t pieces_out = 0;
    uint64_t bytes_out = 0;
    // The window is to be scanned again with the lines before it known
    // (its scan stopped where it needed them).
    bool abandoned = false;
};

// Thrown inside a scan whose run is stopping, to leave it at once; the run's
// failure was recorded by whoever stopped it.
struct ScanStopped {};

class StreamRun {
public:
    StreamRun(const ConvertRequest& request, const CsvSink& sink) : request_(request), sink_(sink) {}

    uint64_t run();
    ConvertResult result() const { return ConvertResult{widest_, options_.width, measuring_}; }

private:
    // Records a failure of window `seq` (the earliest window's wins) and stops everything.
    void fail(uint64_t seq, std::exception_ptr failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        fail_locked(seq, failure);
    }

    void fail_locked(uint64_t seq, std::exception_ptr failure) {
        if (!failure_ || seq < failure_seq_) {
            failure_ = failure;
            failure_seq_ = seq;
        }
        stopping_ = true;
        changed_.notify_all();
    }

    bool cancelled() const { return request_.cancel != nullptr && request_.cancel->load(std::memory_order_relaxed); }

    // Waits for a change; with a cancel flag to watch, wakes up now and then
    // to look at it, since whoever sets it cannot notify.
    void wait(std::unique_lock<std::mutex>& lock) {
        if (request_.cancel == nullptr) {
            changed_.wait(lock);
            return;
        }
        changed_.wait_for(lock, std::chrono::milliseconds(20));
        if (cancelled() && !stopping_) fail_locked(published_, std::make_exception_ptr(Cancelled()));
    }

    struct Handoff {
        StreamRun* run;
        uint64_t seq;
    };

    static void hand_on(void* context, std::string& out) {
        const Handoff& handoff = *static_cast<const Handoff*>(context);
        handoff.run->hand_on(handoff.seq, out);
    }

    // A scan of window `seq` hands on `out`: it waits until the piece has
    // been delivered, in order, by the calling thread (which delivers while
    // it waits, when it is the one scanning).
    void hand_on(uint64_t seq, std::string& out) {
        Slot& slot = slots_[seq % slots_.size()];
        std::unique_lock<std::mutex> lock(mutex_);
        slot.pending = &out;
        changed_.notify_all();
        const bool calling = std::this_thread::get_id() == caller_;
        while (slot.pending != nullptr) {
            if (stopping_) {
                slot.pending = nullptr;
                throw ScanStopped();
            }
            if (calling && deliver_ready(lock)) continue;
            wait(lock);
        }
        if (slot.abandoned) throw ScanStopped();
    }

    void scan(uint64_t seq) {
        Slot& slot = slots_[seq % slots_.size()];
        try {
            if (cancelled()) throw Cancelled();
            slot.outputs[0].clear();
            ScanOptions options = options_;
            slot.tally = RowTally{};
            slot.tally.base_known = false;
            options.row_tally = &slot.tally;
            Handoff handoff{this, seq};
            options.flush = &StreamRun::hand_on;
            options.flush_context = &handoff;
            scan_chunk(ChunkTask{0, &table_, slot.bounds, slot.outputs, prefix_, &options});
            if (slot.outputs[0].size() > request_.max_bytes) throw OutputLimitExceeded(request_.max_bytes);
        } catch (const ScanStopped&) {
        } catch (...) {
            fail(seq, std::current_exception());
        }
    }

    void worker(bool load_table, const ArchiveEntry& strings) {
        if (load_table) {
            try {
                table_ = load_shared_strings(strings, request_.strings_member);
            } catch (...) {
                fail(0, std::current_exception());
            }
            std::lock_guard<std::mutex> lock(mutex_);
            table_ready_ = true;
            changed_.notify_all();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] {
                return stopping_ || (input_done_ && next_scan_ == published_) ||
                       (table_ready_ && next_scan_ < published_);
            });
            if (stopping_ || next_scan_ == published_) return;
            scan_next(lock);
        }
    }

    // With `lock` held and a window waiting: scans it without the lock.
    void scan_next(std::unique_lock<std::mutex>& lock) {
        const uint64_t seq = next_scan_++;
        lock.unlock();
        scan(seq);
        lock.lock();
        slots_[seq % slots_.size()].scanned = true;
        changed_.notify_all();
    }

    // Hands one piece to the sink (only counts it while measuring), on the
    // calling thread.
    void emit(std::string_view piece) {
        // Blank lines and a window scanned again are emitted here in many
        // pieces, with no delivery loop between them to look at the flag.
        if (cancelled()) throw Cancelled();
        if (piece.size() > request_.max_bytes - total_) throw OutputLimitExceeded(request_.max_bytes);
        if (!piece.empty() && !measuring_) sink_(piece);
        total_ += piece.size();
    }

    // `count` blank lines of the rectangle, a piece's worth at a time;
    // `window_padding` is what the window's scan wrote so far.
    void emit_blank_lines(uint64_t count, uint64_t window_padding) {
        const std::string line = blank_line(options_);
        const uint64_t padding = line.size() - (options_.crlf ? 2 : 1);
        const uint64_t per_piece = std::max<uint64_t>(1, piece_ / line.size());
        std::string lines;
        while (count > 0) {
            const uint64_t now = std::min(count, per_piece);
            if (lines.size() != now * line.size()) {
                lines.clear();
                for (uint64_t i = 0; i < now; ++i) lines.append(line);
            }
            padding_ += now * padding;
            if (unjustified(window_padding, lines.size())) throw WidthUnjustified();
            emit(lines);
            count -= now;
        }
    }

    // Whether the padding delivered, with `window_padding` and `coming`
    // bytes more, passes the rest of the CSV by more than the allowance
    // while the width is the dimension's.
    bool unjustified(uint64_t window_padding, uint64_t coming) const {
        if (!hinted_ || measuring_) return false;
        const uint64_t padding = padding_ + window_padding;
        const uint64_t all = total_ + coming;
        return padding > kPaddingAllowance && padding - kPaddingAllowance > all - std::min(all, padding);
    }

    // Hands one piece to the sink, on the calling thread without the lock.
    void deliver(uint64_t seq, std::string_view piece, std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        try {
            emit(piece);
        } catch (...) {
            lock.lock();
            fail_locked(seq, std::current_exception());
            return;
        }
        lock.lock();
    }

    // The byte order mark, before the first piece.
    void deliver_bom(std::unique_lock<std::mutex>& lock) {
        bom_pending_ = false;
        if (!measuring_) deliver(0, "\xEF\xBB\xBF", lock);
    }

    // Delivers a piece of window `seq`'s scan, with the blank lines its
    // scan left out before its first line. A rectangle whose rows go back
    // (within the window or past the windows before it) stops here, and so
    // does one whose padding is not justified.
    void deliver_piece(uint64_t seq, Slot& slot, const std::string& piece, std::unique_lock<std::mutex>& lock) {
        const RowTally& tally = slot.tally;
        if (!request_.rectangle) {
            deliver(seq, piece, lock);
            ++slot.pieces_out;
            return;
        }
        if (!request_.reorder &&
            (tally.disordered || (tally.first_number != 0 && tally.first_number <= rows_ + tally.rows_before))) {
            fail_locked(seq, std::make_exception_ptr(RowsOutOfOrder()));
            return;
        }
        if (unjustified(tally.padding, piece.size())) {
            fail_locked(seq, std::make_exception_ptr(WidthUnjustified()));
            return;
        }
        if (tally.lead != 0 && tally.lead_piece == slot.pieces_out) {
            // Rows in order put the first line past every line before it.
            const uint64_t line = tally.relative ? rows_ + tally.lead : tally.lead;
            const uint64_t blanks = line > lines_ + 1 ? line - 1 - lines_ : 0;
            const size_t offset = std::min(tally.lead_offset, piece.size());
            const std::string_view text(piece);
            deliver(seq, text.substr(0, offset), lock);
            if (stopping_) return;
            lock.unlock();
            try {
                emit_blank_lines(blanks, tally.padding);
            } catch (...) {
                lock.lock();
                fail_locked(seq, std::current_exception());
                return;
            }
            lock.lock();
            deliver(seq, text.substr(offset), lock);
        } else {
            deliver(seq, piece, lock);
        }
        ++slot.pieces_out;
    }

    struct Rescan {
        StreamRun* run;
        uint64_t skip;  // bytes of the window delivered before it was abandoned
    };

    void emit_skipping(Rescan& rescan, std::string_view piece) {
        const size_t skipped = size_t(std::min<uint64_t>(rescan.skip, piece.size()));
        rescan.skip -= skipped;
        emit(piece.substr(skipped));
    }

    static void rescan_flush(void* context, std::string& out) {
        Rescan& rescan = *static_cast<Rescan*>(context);
        rescan.run->emit_skipping(rescan, out);
    }

    // Scans abandoned window `seq` again on the calling thread, the lines
    // before it known, and delivers what was not delivered of it.
    void rescan(uint64_t seq, std::unique_lock<std::mutex>& lock) {
        Slot& slot = slots_[seq % slots_.size()];
        lock.unlock();
        try {
            RowTally tally;
            tally.base = lines_;
            tally.base_row = rows_;
            ScanOptions options = options_;
            options.row_tally = &tally;
            Rescan context{this, slot.bytes_out};
            options.flush = &StreamRun::rescan_flush;
            options.flush_context = &context;
            slot.outputs[0].clear();
            scan_chunk(ChunkTask{0, &table_, slot.bounds, slot.outputs, prefix_, &options});
            if (slot.outputs[0].size() > request_.max_bytes) throw OutputLimitExceeded(request_.max_bytes);
            emit_skipping(context, slot.outputs[0]);
            if (tally.disordered && !request_.reorder) throw RowsOutOfOrder();
            lines_ = tally.lines;
            rows_ = tally.rows;
            widest_ = std::max(widest_, tally.widest);
            padding_ += tally.padding;
        } catch (...) {
            lock.lock();
            fail_locked(seq, std::current_exception());
            return;
        }
        lock.lock();
    }

    // After window `seq`'s last piece: the lines it ended on.
    void count_window(const Slot& slot) {
        const RowTally& tally = slot.tally;
        if (tally.lead != 0) lines_ = tally.relative ? rows_ + tally.lines : tally.lines;
        rows_ = tally.relative ? rows_ + tally.rows : tally.rows;
        widest_ = std::max(widest_, tally.widest);
        padding_ += tally.padding;
    }

    // On the calling thread, with `lock` held: delivers, in window order,
    // every piece handed on and every finished window's output that is ready.
    // Returns whether anything was delivered.
    bool deliver_ready(std::unique_lock<std::mutex>& lock) {
        bool any = false;
        while (!stopping_ && delivered_ < published_) {
            if (cancelled()) {
                fail_locked(delivered_, std::make_exception_ptr(Cancelled()));
                break;
            }
            const uint64_t seq = delivered_;
            Slot& next = slots_[seq % slots_.size()];
            if (bom_pending_ && (next.pending != nullptr || next.scanned)) {
                deliver_bom(lock);
                continue;
            }
            if (next.abandoned && !next.scanned) {
                break;
            } else if (next.pending != nullptr) {
                const uint64_t before = total_;
                deliver_piece(seq, next, *next.pending, lock);
                next.bytes_out += total_ - before;
                next.pending = nullptr;
            } else if (next.scanned) {
                if (next.abandoned || (request_.rectangle && next.tally.needs_base)) {
                    rescan(seq, lock);
                } else {
                    const uint64_t before = total_;
                    deliver_piece(seq, next, next.outputs[0], lock);
                    next.bytes_out += total_ - before;
                    if (next.abandoned) continue;
                    count_window(next);
                }
                next.abandoned = false;
                next.pieces_out = 0;
                next.bytes_out = 0;
                next.outputs[0].clear();
                next.scanned = false;
                // A window grown for a long row is not kept for the next.
                if (next.capacity > 2 * window_) {
                    next.buffer.reset();
                    next.capacity = 0;
                }
                if (next.outputs[0].capacity() > 2 * piece_) std::string().swap(next.outputs[0]);
                ++delivered_;
            } else {
                break;
            }
            any = true;
            changed_.notify_all();
        }
        return any;
    }

    // On the calling thread, with `lock` held: delivers what is ready, else
    // scans a waiting window, else waits. Returns false once the run is
    // stopping.
    bool service(std::unique_lock<std::mutex>& lock) {
        if (!stopping_ && cancelled()) fail_locked(published_, std::make_exception_ptr(Cancelled()));
        if (stopping_) return false;
        if (deliver_ready(lock)) return !stopping_;
        if (table_ready_ && next_scan_ < published_) {
            scan_next(lock);
            return !stopping_;
        }
        wait(lock);
        return !stopping_;
    }

    // Waits, serving meanwhile, until window `published_` has a free slot
    // and, when `alone`, until every earlier window has been delivered.
    bool acquire_slot(bool alone = false) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (alone ? delivered_ < published_ : published_ - delivered_ >= slots_.size()) {
            if (!service(lock)) return false;
        }
        // Pieces that scans hand on wait for this thread: they are delivered
        // at every window, not only when the slots run out.
        deliver_ready(lock);
        if (!stopping_ && cancelled()) fail_locked(published_, std::make_exception_ptr(Cancelled()));
        return !stopping_;
    }

    void publish(const unsigned char* begin, const unsigned char* end) {
        Slot& slot = slots_[published_ % slots_.size()];
        slot.bounds[0] = begin;
        slot.bounds[1] = end;
        std::lock_guard<std::mutex> lock(mutex_);
        ++published_;
        changed_.notify_all();
    }

    // The prefix and width are fixed before the first window is published
    // and read by the scanners after, so they are written once only.
    void adopt_prefix(std::string_view prefix) {
        if (published_ != 0) return;
        prefix_ = prefix;
        settle_width();
    }

    void settle_width() {
        if (width_settled_) return;
        width_settled_ = true;
        if (!request_.rectangle) return;
        if (request_.width != kWidthFromDimension && request_.width != kWidthMeasured) {
            options_.width = request_.width;
        } else if (dimension_ >= 0 && request_.width == kWidthFromDimension) {
            options_.width = uint32_t(dimension_);
            hinted_ = true;
        } else {
            measuring_ = true;
            options_.width = 0;
        }
    }

    // A window cut from the member: published for scanning, or in a
    // reordering run read for the rows that go back, then published as
    // rewritten in order.
    void take(std::string_view prefix, const unsigned char* begin, const unsigned char* end, bool final) {
        adopt_prefix(prefix);
        if (phase_ == Phase::hold) {
            if (!hold_rows_back(begin, end, prefix_, order_)) {
                throw InputLimitExceeded("rows out of order pass the limit of " + std::to_string(kMaxHeldRowBytes) +
                                         " bytes held to reorder them");
            }
            return;
        }
        if (phase_ == Phase::merge) {
            std::string& rewritten = slots_[published_ % slots_.size()].rewritten;
            rewritten.clear();
            merge_rows(begin, end, prefix_, order_, final, rewritten);
            if (rewritten.capacity() > 2 * window_ && rewritten.size() <= window_) rewritten.shrink_to_fit();
            begin = reinterpret_cast<const unsigned char*>(rewritten.data());
            end = begin + rewritten.size();
        }
        publish(begin, end);
    }

    void decode(SheetSource& stream);
    void cut_stored(const ArchiveEntry& entry);
    void read_sheet(const ArchiveEntry& entry);

    enum class Phase { scan, hold, merge };
    Phase phase_ = Phase::scan;
    RowOrder order_;

    const ConvertRequest& request_;
    const CsvSink& sink_;
    std::thread::id caller_ = std::this_thread::get_id();
    ScanOptions options_;
    SharedStrings table_;
    std::string prefix_;
    size_t window_ = kDefaultWindow;
    size_t piece_ = kDefaultPiece;
    std::vector<Slot> slots_;
    uint64_t total_ = 0;  // bytes delivered; calling thread only
    // A rectangle's lines delivered and the widest line's fields, from the
    // calling thread; the dimension's width (-1: none seen) from the cutter.
    uint64_t lines_ = 0;
    uint64_t rows_ = 0;  // the last row element's number
    uint32_t widest_ = 0;
    uint64_t padding_ = 0;  // see RowTally::padding
    bool hinted_ = false;   // the width is the dimension's
    int64_t dimension_ = -1;
    bool width_settled_ = false;
    bool measuring_ = false;
    bool bom_pending_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool table_ready_ = false;
    bool stopping_ = false;
    bool input_done_ = false;
    uint64_t published_ = 0;  // windows handed out for scanning
    uint64_t next_scan_ = 0;  // next window to scan
    uint64_t delivered_ = 0;  // windows whose output reached the sink
    std::exception_ptr failure_;
    uint64_t failure_seq_ = 0;
};

std::string row_limit_message() {
    return "a row passes the limit of " + std::to_string(kMaxRowXml) + " bytes of XML";
}

void StreamRun::decode(SheetSource& stream) {
    RowCutter cutter(request_.require_sheet_root, dimension_);
    std::unique_ptr<unsigned char[]> carry;  // the incomplete row, between windows
    size_t carry_size = 0;
    size_t carry_capacity = 0;
    bool final = false;
    while (!final) {
        // A long row's window is decoded alone, so that only one window at a
        // time is larger than the usual.
        if (!acquire_slot(carry_size > window_)) return;
        Slot& slot = slots_[published_ % slots_.size()];
        if (slot.capacity < carry_size + window_) {
            slot.buffer.reset();
            slot.buffer.reset(new unsigned char[carry_size + window_]);
            slot.capacity = carry_size + window_;
        }
        if (carry_size > 0) std::memcpy(slot.buffer.get(), carry.get(), carry_size);
        if (carry_capacity > 2 * window_ && carry_size <= window_) {
            carry.reset();
            carry_capacity = 0;
        }
        size_t size = carry_size;
        size_t begin = 0;
        // Where the window is cut depends on the bytes alone, never on a
        // slot's capacity left from earlier use, so that every worker count
        // cuts alike: the window ends `window_` bytes past the carry, and
        // doubles while it holds no cut.
        size_t fill = carry_size + window_;
        for (;;) {
            if (size == fill) {
                if (fill - begin > kMaxRowXml + window_) throw InputLimitExceeded(row_limit_message());
                fill = begin + 2 * (fill - begin);
            }
            if (fill > slot.capacity) {
                // A row longer than the window: the window grows, alone.
                if (!acquire_slot(true)) return;
                std::unique_ptr<unsigned char[]> grown(new unsigned char[fill - begin]);
                std::memcpy(grown.get(), slot.buffer.get() + begin, size - begin);
                size -= begin;
                fill -= begin;
                begin = 0;
                slot.buffer = std::move(grown);
                slot.capacity = fill;
            }
            size_t produced = 0;
            const InflateStream::Status status = stream.read(slot.buffer.get() + size, fill - size, produced);
            if (status == InflateStream::Status::failed) {
                if (stream.checksum_failed()) throw ChecksumMismatch();
                throw Undecodable();
            }
            size += produced;
            final = status == InflateStream::Status::finished;
            const RowCutter::Decision d = cutter.decide(slot.buffer.get() + begin, size - begin, final);
            begin += d.drop;
            if (d.more) {
                // Bytes before the first row were dropped: the rest moves down
                // and the window starts afresh after it.
                if (begin > 0) {
                    std::memmove(slot.buffer.get(), slot.buffer.get() + begin, size - begin);
                    size -= begin;
                    begin = 0;
                    fill = size + window_;
                }
                if (cancelled()) throw Cancelled();
                continue;
            }
            const size_t end = begin + d.take;
            carry_size = size - end;
            if (carry_size > kMaxRowXml) throw InputLimitExceeded(row_limit_message());
            if (carry_size > carry_capacity) {
                carry.reset();
                carry.reset(new unsigned char[carry_size]);
                carry_capacity = carry_size;
            }
            if (carry_size > 0) std::memcpy(carry.get(), slot.buffer.get() + end, carry_size);
            if (d.take > 0) take(cutter.prefix(), slot.buffer.get() + begin, slot.buffer.get() + end, final);
            break;
        }
    }
}

void StreamRun::cut_stored(const ArchiveEntry& entry) {
    if (entry.uncompressed_size == 0 || entry.uncompressed_size > entry.available) {
        throw Undecodable();
    }
    RowCutter cutter(request_.require_sheet_root, dimension_);
    const unsigned char* position = entry.data;
    const unsigned char* const end = entry.data + entry.uncompressed_size;
    // The checksum covers the bytes as they are consumed; the rest is checked
    // before the window that ends the member is published.
    uint32_t crc = 0;
    const unsigned char* checked = entry.data;
    while (position < end) {
        size_t length = std::min<size_t>(window_, size_t(end - position));
        for (;;) {
            const bool final = length == size_t(end - position);
            if (final && checked < end) {
                crc = crc32_of(crc, checked, size_t(end - checked));
                checked = end;
                if (crc != entry.crc32) throw ChecksumMismatch();
            }
            const RowCutter::Decision d = cutter.decide(position, length, final);
            position += d.drop;
            length -= d.drop;
            if (d.more) {
                // The stored bytes are scanned in place, so a long row costs
                // no memory; it is bounded as a decoded one is, all the same,
                // for the same output from either kind of member.
                if (length > kMaxRowXml) throw InputLimitExceeded(row_limit_message());
                length = std::min<size_t>(std::max<size_t>(length * 2, window_), size_t(end - position));
                continue;
            }
            if (d.take > 0) {
                if (!acquire_slot()) return;
                take(cutter.prefix(), position, position + d.take, final);
            }
            position += final ? length : d.take;
            if (position > checked) {
                crc = crc32_of(crc, checked, size_t(position - checked));
                checked = position;
            }
            break;
        }
    }
}

// A member whose bytes the caller holds, as a stored member of the archive.
ArchiveEntry entry_of_text(std::string_view text) {
    ArchiveEntry entry;
    entry.data = reinterpret_cast<const unsigned char*>(text.data());
    entry.uncompressed_size = text.size();
    entry.compressed_size = text.size();
    entry.available = text.size();
    entry.crc32 = crc32_of(0, entry.data, text.size());
    entry.found = true;
    return entry;
}

// Whether a stored member can be scanned in place: UTF-8 without a byte
// order mark (or too damaged for its start to tell anything).
bool scanned_in_place(const ArchiveEntry& entry) {
    if (entry.uncompressed_size == 0 || entry.uncompressed_size > entry.available) return true;
    const DetectedEncoding found =
        detect_encoding(entry.data, size_t(std::min<uint64_t>(entry.uncompressed_size, kEncodingHead)));
    return found.encoding == Encoding::utf8 && found.skip == 0;
}

void StreamRun::read_sheet(const ArchiveEntry& entry) {
    if (entry.method == 0 && scanned_in_place(entry)) {
        cut_stored(entry);
    } else {
        SheetSource source(entry, request_.sheet_member);
        decode(source);
    }
}

uint64_t StreamRun::run() {
    const ArchiveEntry sheet =
        request_.has_sheet_text ? entry_of_text(request_.sheet_text)
                                : find_entry(request_.archive, request_.archive_size, request_.sheet_member.c_str());
    if (!sheet.found) throw MemberMissing(basename_of(request_.sheet_member));
    if (cancelled()) throw Cancelled();

    if (request_.window != 0) window_ = request_.window;
    unsigned workers = request_.workers == 0 ? worker_count() : request_.workers;
    // A sheet that fits one window is one scan after its decoding: threads
    // could overlap nothing, and starting them and handing the window over
    // costs more than a small sheet's whole conversion, the more so on a
    // busy machine. A size the directory understates only costs speed.
    if (request_.workers == 0 && sheet.uncompressed_size <= window_) workers = 1;
    workers = std::min(workers, kMaxWorkers);
    if (request_.piece != 0) piece_ = request_.piece;
    slots_.resize(std::min(kMaxSlots, workers * kSlotsPerWorker + 1));
    options_ = request_.options;
    options_.rectangle = request_.rectangle;
    bom_pending_ = request_.bom;
    if (request_.max_bytes < options_.output_limit) options_.output_limit = size_t(request_.max_bytes);
    options_.piece_size = piece_;

    ArchiveEntry strings;
    if (request_.has_strings_text) {
        strings = entry_of_text(request_.strings_text);
    } else if (!request_.strings_member.empty()) {
        strings = find_entry(request_.archive, request_.archive_size, request_.strings_member.c_str());
    }
    // Without the raw module's fallback to the indices, a table too small to
    // be worth a lookup still has to be read: its items are what cells name.
    const uint64_t least = options_.indices_only_from_table ? 0 : kMinSharedStringsSize;
    const bool wanted = strings.found && (request_.has_strings_text || strings.uncompressed_size > least);
    const bool table_on_worker = wanted && workers > 1 && strings.compressed_size >= kConcurrentStringsSize;
    if (wanted && !table_on_worker) table_ = load_shared_strings(strings, request_.strings_member);
    table_ready_ = !table_on_worker;

    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    try {
        for (unsigned i = 0; i + 1 < workers; ++i) {
            threads.emplace_back([this, i, table_on_worker, &strings] { worker(i == 0 && table_on_worker, strings); });
        }
        if (request_.rectangle && request_.reorder) {
            phase_ = Phase::hold;
            read_sheet(sheet);
            restart_rows(order_);
            phase_ = Phase::merge;
        }
        read_sheet(sheet);
    } catch (...) {
        uint64_t seq;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seq = published_;
        }
        fail(seq, std::current_exception());
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        input_done_ = true;
        changed_.notify_all();
        // A table still loading on a thread that never started is not waited for.
        if (table_on_worker && threads.empty()) stopping_ = true;
        while (delivered_ < published_ && service(lock)) {
        }
        if (!stopping_) {
            settle_width();
            // A sheet with no rows still gets its byte order mark.
            if (bom_pending_) deliver_bom(lock);
        }
        stopping_ = true;
        changed_.notify_all();
    }
    for (std::thread& thread : threads) thread.join();
    if (failure_) std::rethrow_exception(failure_);
    return total_;
}

}  // namespace

uint64_t convert_rectangle(ConvertRequest request, const CsvSink& sink, const std::function<void()>& start_over) {
    if (!request.rectangle) return convert_stream(request, sink);
    ConvertResult result;
    uint64_t total = 0;
    // Each failure below changes the request for good (reorder, then a
    // measured width), so at most three passes fail before one succeeds.
    for (;;) {
        try {
            total = convert_stream(request, sink, &result);
            break;
        } catch (const RowsOutOfOrder&) {
            if (request.reorder) throw;
            request.reorder = true;
        } catch (const WidthUnjustified&) {
            if (request.width == kWidthMeasured) throw;
            request.width = kWidthMeasured;
        } catch (const OutputLimitExceeded&) {
            if (result.measured || request.width == kWidthMeasured) throw;
            request.width = kWidthMeasured;
        }
        if (!result.measured) start_over();
    }
    if (!result.measured && result.width == result.widest) return total;
    if (!result.measured) start_over();
    request.width = result.widest;
    return convert_stream(request, sink, nullptr);
}

uint64_t convert_stream(const ConvertRequest& request, const CsvSink& sink, ConvertResult* result) {
    StreamRun run(request, sink);
    try {
        const uint64_t total = run.run();
        if (result != nullptr) *result = run.result();
        return total;
    } catch (...) {
        if (result != nullptr) *result = run.result();
        throw;
    }
}

}  // namespace sheetmill

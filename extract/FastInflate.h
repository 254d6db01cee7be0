// A streaming decoder for raw deflate data (zip method 8) over ISA-L, about
// twice as fast as zlib. It pulls compressed bytes through a read hook and
// pushes decoded bytes through a write hook in bounded buffers, so memory does
// not grow with the entry, and it computes the CRC-32 of what it wrote.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bf {

class InflateSplit;

enum class InflateError {
    None = 0,
    CorruptData,         // not a valid deflate stream
    TruncatedData,       // the input ended before the final block
    LongerThanDeclared,  // more output than the entry declares (nothing past the limit is written)
    ShorterThanDeclared,
    CrcMismatch,
    ReadFailed,          // the read hook failed; the reason lives with the reader
    WriteFailed,         // the write hook failed; the reason lives with the writer
};

struct InflateResult {
    InflateError error = InflateError::None;
    std::string reason;      // short, for the user; empty when error is None
    uint64_t bytesOut = 0;   // decoded bytes handed to the write hook
    uint32_t crc = 0;        // CRC-32 of those bytes
    bool ok() const { return error == InflateError::None; }
};

// What the entry's header promises. When given, the output must match both.
struct InflateExpect {
    uint64_t size = 0;
    uint32_t crc = 0;
};

class FastInflate {
public:
    // Fills buf with up to cap compressed bytes. Returns the count, 0 at the
    // end of the input, or a negative value on failure.
    using ReadHook = std::function<int64_t(uint8_t* buf, size_t cap)>;
    // Takes n decoded bytes; false stops decoding with WriteFailed.
    using WriteHook = std::function<bool(const uint8_t* data, size_t n)>;
    // Puts `length` bytes a helper wrote, from offset `from` of its output,
    // at offset `at` of the owner's output; false when that fails.
    using SpliceHook = std::function<bool(uint64_t from, uint64_t at, uint64_t length)>;

    // Allocates the decoder state and both buffers (under 1 MB together);
    // throws std::bad_alloc when that fails. One object decodes any number of
    // entries one after another; it is not shared between threads.
    FastInflate();
    ~FastInflate();
    FastInflate(const FastInflate&) = delete;
    FastInflate& operator=(const FastInflate&) = delete;

    // Decodes one complete raw deflate stream. Compressed bytes after the
    // stream's final block are left unread. With a split, a helper thread
    // may take over the later part of the stream (see InflateSplit); the
    // helper's part is put in place through splice.
    InflateResult Inflate(const ReadHook& read, const WriteHook& write,
                          std::optional<InflateExpect> expect = std::nullopt,
                          InflateSplit* split = nullptr, const SpliceHook& splice = {});

    // The helper's side of a split that InflateSplit::Start handed out:
    // `read` delivers the stream's compressed bytes from the split's target
    // on, `write` takes the decoded bytes from where they are exact. More
    // than `limit` decoded bytes, damage, or the owner giving up end it; the
    // outcome is left in the split, never reported from here. It takes about
    // 5 MB more memory while it runs.
    void Help(InflateSplit& split, const ReadHook& read, const WriteHook& write, uint64_t limit);

    static constexpr size_t kInputBufferSize = 128 * 1024;
    static constexpr size_t kOutputBufferSize = 512 * 1024;

private:
    static bool SpliceHelper(InflateSplit& split, const SpliceHook& splice, uint64_t joinAt,
                             const InflateExpect& expect, uint32_t crcAtJoin);

    struct State;
    std::unique_ptr<State> state_;
};

// Two threads decoding one deflate stream. The owner decodes from the start
// (FastInflate::Inflate with this split). A helper that Start gave a target
// offset in the compressed data looks for a block header there, decodes on
// from it twice with two stand-in windows until the output no longer depends
// on the window it cannot know, and from then on once, into a place of its
// own. The owner reads no further than the block the helper found, checks
// that its own decoder stands at that very block start, decodes on to where
// the helper's bytes became exact and compares a window of them; then it
// splices the helper's part in as the helper writes it. At any doubt (no
// block found in time, a mismatch, damage, a size or CRC that does not add
// up) the owner decodes on alone, over whatever was spliced, so the result is
// always what one thread would produce.
class InflateSplit {
public:
    InflateSplit() = default;
    InflateSplit(const InflateSplit&) = delete;
    InflateSplit& operator=(const InflateSplit&) = delete;

    // Offers the rest of the stream to a helper starting at compressed
    // offset `target`. False when the owner is too close to it, or the split
    // was used or closed; true obliges the caller to run FastInflate::Help.
    bool Start(uint64_t target);
    uint64_t Target() const;
    // Compressed bytes the owner has taken so far.
    uint64_t Fed() const;
    // The helper could not even begin (no room for its output, say).
    void Abandon();

private:
    friend class FastInflate;
    enum class Phase { Idle, Searching, Found, Joining, Off };
    enum class HelperEnd { None, Running, Done, Failed };

    // Owner: how far it may read, given it has read `fed` bytes.
    uint64_t Limit(uint64_t fed);
    // Either side gives up; the helper notices between chunks.
    void Cancel();
    bool Cancelled() const;
    // Owner: no helper may start any more, and any running one stops;
    // returns once the helper has let go.
    void Close();
    // Owner, at the helper's block: where it starts, how many of the
    // helper's bytes come before the exact ones, and the first exact ones.
    bool Join(uint64_t& boundaryBit, uint64_t& lead, std::vector<uint8_t>& exact);
    // Owner: waits until the helper has written more than `known` bytes or
    // ended; how much it has written, and its end (None while running).
    uint64_t WaitHelper(uint64_t known, HelperEnd& end, uint32_t& crc);
    // Helper.
    bool Publish(uint64_t boundaryBit, uint64_t lead, std::vector<uint8_t> exact);
    void Wrote(uint64_t length);
    void Finish(HelperEnd end, uint32_t crc = 0);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Phase phase_ = Phase::Idle;
    HelperEnd helper_ = HelperEnd::None;
    uint64_t fed_ = 0;
    uint64_t target_ = 0;
    uint64_t boundaryBit_ = 0;    // where the helper's block starts, in bits
    uint64_t lead_ = 0;           // helper bytes before its output is exact
    std::vector<uint8_t> exact_;  // its first exact bytes, for the owner to compare
    uint64_t helperLength_ = 0;   // exact bytes the helper has written
    uint32_t helperCrc_ = 0;
};

// CRC-32 (zip/gzip polynomial) continued from crc; start with 0.
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t n);

}  // namespace bf

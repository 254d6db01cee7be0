// A streaming decoder for raw deflate data (zip method 8) over ISA-L, about
// twice as fast as zlib. It pulls compressed bytes through a read hook and
// pushes decoded bytes through a write hook in bounded buffers, so memory does
// not grow with the entry, and it computes the CRC-32 of what it wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace bf {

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

    // Allocates the decoder state and both buffers (under 1 MB together);
    // throws std::bad_alloc when that fails. One object decodes any number of
    // entries one after another; it is not shared between threads.
    FastInflate();
    ~FastInflate();
    FastInflate(const FastInflate&) = delete;
    FastInflate& operator=(const FastInflate&) = delete;

    // Decodes one complete raw deflate stream. Compressed bytes after the
    // stream's final block are left unread.
    InflateResult Inflate(const ReadHook& read, const WriteHook& write,
                          std::optional<InflateExpect> expect = std::nullopt);

    static constexpr size_t kInputBufferSize = 128 * 1024;
    static constexpr size_t kOutputBufferSize = 512 * 1024;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// CRC-32 (zip/gzip polynomial) continued from crc; start with 0.
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t n);

}  // namespace bf

#include "FastInflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <limits>
#include <new>

namespace bf {

struct FastInflate::State {
    inflate_state isal{};
    std::unique_ptr<uint8_t[]> in{new uint8_t[kInputBufferSize]};
    std::unique_ptr<uint8_t[]> out{new uint8_t[kOutputBufferSize]};
};

static_assert(FastInflate::kInputBufferSize <= std::numeric_limits<uint32_t>::max());
static_assert(FastInflate::kOutputBufferSize <= std::numeric_limits<uint32_t>::max());

FastInflate::FastInflate() : state_(std::make_unique<State>()) {}

FastInflate::~FastInflate() = default;

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t n)
{
    // The ISA-L routine takes at most 2^64 bytes but an unsigned long long
    // length; pass large spans in pieces so the conversion stays exact.
    while (n > 0) {
        const size_t piece = n < (size_t{1} << 30) ? n : (size_t{1} << 30);
        crc = crc32_gzip_refl(crc, data, piece);
        data += piece;
        n -= piece;
    }
    return crc;
}

static InflateResult Fail(InflateResult result, InflateError error, std::string reason)
{
    result.error = error;
    result.reason = std::move(reason);
    return result;
}

InflateResult FastInflate::Inflate(const ReadHook& read, const WriteHook& write,
                                   std::optional<InflateExpect> expect)
{
    inflate_state& s = state_->isal;
    isal_inflate_init(&s);
    s.crc_flag = ISAL_DEFLATE;  // raw stream; the CRC is computed over what is written

    InflateResult result;
    bool inputEnded = false;
    for (;;) {
        if (s.avail_in == 0 && !inputEnded) {
            const int64_t got = read(state_->in.get(), kInputBufferSize);
            if (got < 0)
                return Fail(result, InflateError::ReadFailed, "cannot read compressed data");
            if (got == 0) {
                inputEnded = true;
            } else {
                s.next_in = state_->in.get();
                s.avail_in = static_cast<uint32_t>(got);
            }
        }

        const uint32_t inBefore = s.avail_in;
        s.next_out = state_->out.get();
        s.avail_out = static_cast<uint32_t>(kOutputBufferSize);
        if (isal_inflate(&s) < 0)
            return Fail(result, InflateError::CorruptData, "invalid compressed data");

        const size_t produced = kOutputBufferSize - s.avail_out;
        if (produced > 0) {
            if (expect && produced > expect->size - result.bytesOut)
                return Fail(result, InflateError::LongerThanDeclared, "data longer than its declared size");
            if (!write(state_->out.get(), produced))
                return Fail(result, InflateError::WriteFailed, "cannot write decompressed data");
            result.crc = Crc32(result.crc, state_->out.get(), produced);
            result.bytesOut += produced;
        }

        if (s.block_state == ISAL_BLOCK_FINISH)
            break;
        // With input exhausted and nothing left to flush, the stream is cut short.
        if (inputEnded && s.avail_in == 0 && produced == 0)
            return Fail(result, InflateError::TruncatedData, "compressed data ends early");
        // The decoder stops only for empty input or full output; anything else
        // is a stream it cannot advance.
        if (produced == 0 && s.avail_in == inBefore && s.avail_in > 0)
            return Fail(result, InflateError::CorruptData, "invalid compressed data");
    }

    if (expect) {
        if (result.bytesOut < expect->size)
            return Fail(result, InflateError::ShorterThanDeclared, "data shorter than its declared size");
        if (result.crc != expect->crc)
            return Fail(result, InflateError::CrcMismatch, "CRC error");
    }
    return result;
}

}  // namespace bf

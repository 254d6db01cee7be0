#include "FastInflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace bf {

namespace {

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
constexpr size_t kWindowSize = ISAL_DEF_HIST_SIZE;
// The helper reads this much from its target at once, and looks for a block
// header in the first part of it; the rest feeds the two trial decoders.
constexpr size_t kHelperInput = 4 << 20;
constexpr size_t kScanSpan = 1 << 20;
// Output after which a window that still depends on the unknown one is
// given up on.
constexpr uint64_t kSettleLimit = 8 << 20;
// A dynamic block header takes at most 3 + 14 + 19 * 3 + 316 * 14 bits.
constexpr size_t kLongestHeader = 600;
// The owner may read this far past the point where it last asked.
constexpr uint64_t kHelperLead = 4 * FastInflate::kInputBufferSize;

uint32_t CombineCrc(uint32_t first, uint32_t second, uint64_t secondLength)
{
    return static_cast<uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(secondLength)));
}

// Bits of a deflate stream, least significant first, as the format packs them.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size, uint64_t bit) : data_(data), size_(size), bit_(bit) {}
    uint32_t Bits(int n)
    {
        uint32_t value = 0;
        for (int i = 0; i < n; ++i, ++bit_) {
            const uint64_t byte = bit_ >> 3;
            if (byte >= size_) {
                ok_ = false;
                return 0;
            }
            value |= static_cast<uint32_t>((data_[byte] >> (bit_ & 7)) & 1) << i;
        }
        return value;
    }
    bool ok() const { return ok_; }

private:
    const uint8_t* data_;
    size_t size_;
    uint64_t bit_;
    bool ok_ = true;
};

// A canonical Huffman code given by its code lengths, decoded bit by bit.
class Code {
public:
    // False when the lengths over-subscribe the code, or leave it incomplete
    // where a decoder refuses that: anywhere but a code of a single symbol or
    // of none at all, and always for the code-length code.
    bool Build(const uint8_t* lengths, int n, bool strict)
    {
        std::fill(std::begin(count_), std::end(count_), 0);
        for (int i = 0; i < n; ++i)
            ++count_[lengths[i]];
        int left = 1, longest = 0;
        for (int len = 1; len <= 15; ++len) {
            left = (left << 1) - count_[len];
            if (left < 0)
                return false;
            if (count_[len])
                longest = len;
        }
        if (left > 0 && (strict || longest > 1))
            return false;
        int offset[16] = {};
        for (int len = 1; len < 15; ++len)
            offset[len + 1] = offset[len] + count_[len];
        for (int i = 0; i < n; ++i) {
            if (lengths[i])
                symbol_[offset[lengths[i]]++] = static_cast<uint16_t>(i);
        }
        return true;
    }
    int Decode(BitReader& in) const
    {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= 15; ++len) {
            code |= static_cast<int>(in.Bits(1));
            const int count = count_[len];
            if (code - first < count)
                return symbol_[index + code - first];
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

private:
    uint16_t count_[16] = {};
    uint16_t symbol_[320] = {};
};

// Whether a dynamic block header could start at `bit`: the checks a decoder
// makes before it trusts one. Most positions fail within the first fields.
bool PlausibleBlockStart(const uint8_t* data, size_t size, uint64_t bit)
{
    if ((bit >> 3) + 8 > size)
        return false;
    uint64_t word;
    std::memcpy(&word, data + (bit >> 3), sizeof word);
    word >>= bit & 7;
    if (((word >> 1) & 3) != 2 || ((word >> 3) & 31) > 29 || ((word >> 8) & 31) > 29)
        return false;

    static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    BitReader in(data, size, bit + 3);
    const int literals = static_cast<int>(in.Bits(5)) + 257;
    const int distances = static_cast<int>(in.Bits(5)) + 1;
    const int codeLengths = static_cast<int>(in.Bits(4)) + 4;
    uint8_t lengths[320] = {};
    for (int i = 0; i < codeLengths; ++i)
        lengths[kOrder[i]] = static_cast<uint8_t>(in.Bits(3));
    Code code;
    if (!in.ok() || !code.Build(lengths, 19, true))
        return false;

    uint8_t table[320] = {};
    const int total = literals + distances;
    for (int n = 0; n < total;) {
        const int symbol = code.Decode(in);
        if (symbol < 0 || !in.ok())
            return false;
        if (symbol < 16) {
            table[n++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t value = 0;
        int repeat;
        if (symbol == 16) {
            if (n == 0)
                return false;
            value = table[n - 1];
            repeat = 3 + static_cast<int>(in.Bits(2));
        } else if (symbol == 17) {
            repeat = 3 + static_cast<int>(in.Bits(3));
        } else {
            repeat = 11 + static_cast<int>(in.Bits(7));
        }
        if (n + repeat > total)
            return false;
        std::fill(table + n, table + n + repeat, value);
        n += repeat;
    }
    Code check;
    return in.ok() && table[256] != 0 && check.Build(table, literals, false)
           && check.Build(table + literals, distances, false);
}

// Points a fresh decoder at a bit position in data.
void StartAt(inflate_state& s, const uint8_t* data, size_t size, uint64_t bit)
{
    size_t byte = bit >> 3;
    const int shift = static_cast<int>(bit & 7);
    if (shift) {
        s.read_in = data[byte] >> shift;
        s.read_in_length = 8 - shift;
        ++byte;
    }
    s.next_in = const_cast<uint8_t*>(data + byte);
    s.avail_in = static_cast<uint32_t>(size - byte);
}

// Whether a decoder that has taken `fed` bytes stands at a block header
// starting at `bit`: it keeps the header's first bits and bytes aside until
// more input comes.
bool AtBlockStart(const inflate_state& s, uint64_t fed, uint64_t bit)
{
    if (s.block_state != ISAL_BLOCK_HDR || s.avail_in != 0 || s.read_in_length < 0 || s.tmp_in_size < 0)
        return false;
    const uint64_t held = 8 * static_cast<uint64_t>(s.tmp_in_size) + static_cast<uint64_t>(s.read_in_length);
    return held <= 8 * fed && 8 * fed - held == bit;
}

}  // namespace

struct FastInflate::State {
    inflate_state isal{};
    std::unique_ptr<uint8_t[]> in{new uint8_t[kInputBufferSize]};
    std::unique_ptr<uint8_t[]> out{new uint8_t[kOutputBufferSize]};
};

static_assert(FastInflate::kInputBufferSize <= std::numeric_limits<uint32_t>::max());
static_assert(FastInflate::kOutputBufferSize <= std::numeric_limits<uint32_t>::max());
static_assert(kHelperInput <= std::numeric_limits<uint32_t>::max());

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

// ---------------------------------------------------------------------------
// The split's shared state

bool InflateSplit::Start(uint64_t target)
{
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Idle || helper_ != HelperEnd::None || target < fed_ + kHelperLead)
        return false;
    phase_ = Phase::Searching;
    helper_ = HelperEnd::Running;
    target_ = target;
    return true;
}

uint64_t InflateSplit::Target() const
{
    std::lock_guard lock(mutex_);
    return target_;
}

uint64_t InflateSplit::Fed() const
{
    std::lock_guard lock(mutex_);
    return fed_;
}

void InflateSplit::Abandon()
{
    Cancel();
    Finish(HelperEnd::Failed);
}

uint64_t InflateSplit::Limit(uint64_t fed)
{
    std::lock_guard lock(mutex_);
    fed_ = fed;
    uint64_t limit = kNoLimit;
    if (phase_ == Phase::Searching)
        limit = target_;
    else if (phase_ == Phase::Found)
        limit = (boundaryBit_ + 7) / 8;
    if (limit == kNoLimit)
        return limit;
    // Reaching the target before the helper found its block, or being past
    // the block, ends the split.
    if (fed > limit || (phase_ == Phase::Searching && fed == limit)) {
        phase_ = Phase::Off;
        changed_.notify_all();
        return kNoLimit;
    }
    return limit;
}

void InflateSplit::Cancel()
{
    std::lock_guard lock(mutex_);
    phase_ = Phase::Off;
    changed_.notify_all();
}

bool InflateSplit::Cancelled() const
{
    std::lock_guard lock(mutex_);
    return phase_ == Phase::Off;
}

void InflateSplit::Close()
{
    std::unique_lock lock(mutex_);
    phase_ = Phase::Off;
    changed_.notify_all();
    changed_.wait(lock, [this] { return helper_ != HelperEnd::Running; });
}

bool InflateSplit::Join(uint64_t& boundaryBit, uint64_t& lead, std::vector<uint8_t>& exact)
{
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Found)
        return false;
    phase_ = Phase::Joining;
    boundaryBit = boundaryBit_;
    lead = lead_;
    exact = exact_;
    return true;
}

uint64_t InflateSplit::WaitHelper(uint64_t known, HelperEnd& end, uint32_t& crc)
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return helper_ != HelperEnd::Running || helperLength_ > known; });
    end = helper_ == HelperEnd::Running ? HelperEnd::None : helper_;
    crc = helperCrc_;
    return helperLength_;
}

void InflateSplit::Wrote(uint64_t length)
{
    std::lock_guard lock(mutex_);
    helperLength_ = length;
    changed_.notify_all();
}

bool InflateSplit::Publish(uint64_t boundaryBit, uint64_t lead, std::vector<uint8_t> exact)
{
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Searching)
        return false;
    boundaryBit_ = boundaryBit;
    lead_ = lead;
    exact_ = std::move(exact);
    phase_ = Phase::Found;
    changed_.notify_all();
    return true;
}

void InflateSplit::Finish(HelperEnd end, uint32_t crc)
{
    std::lock_guard lock(mutex_);
    if (end == HelperEnd::Failed)
        phase_ = Phase::Off;
    helper_ = end;
    helperCrc_ = crc;
    changed_.notify_all();
}

// ---------------------------------------------------------------------------
// Decoding

// Copies the helper's output in behind the owner's as the helper writes it,
// never past the declared size. True when the helper finished and the whole
// adds up to the declared size and CRC.
bool FastInflate::SpliceHelper(InflateSplit& split, const SpliceHook& splice, uint64_t joinAt,
                               const InflateExpect& expect, uint32_t crcAtJoin)
{
    if (joinAt > expect.size)
        return false;
    uint64_t copied = 0;
    for (;;) {
        InflateSplit::HelperEnd end = InflateSplit::HelperEnd::None;
        uint32_t crc = 0;
        const uint64_t written = split.WaitHelper(copied, end, crc);
        if (end == InflateSplit::HelperEnd::Failed || written > expect.size - joinAt)
            return false;
        if (written > copied && !splice(copied, joinAt + copied, written - copied))
            return false;
        copied = written;
        if (end == InflateSplit::HelperEnd::Done)
            return joinAt + copied == expect.size && CombineCrc(crcAtJoin, crc, copied) == expect.crc;
    }
}

static InflateResult Fail(InflateResult result, InflateError error, std::string reason)
{
    result.error = error;
    result.reason = std::move(reason);
    return result;
}

InflateResult FastInflate::Inflate(const ReadHook& read, const WriteHook& write,
                                   std::optional<InflateExpect> expect, InflateSplit* split,
                                   const SpliceHook& splice)
{
    inflate_state& s = state_->isal;
    isal_inflate_init(&s);
    s.crc_flag = ISAL_DEFLATE;  // raw stream; the CRC is computed over what is written

    // A helper's part is checked against the header's promises, so without
    // them there is nothing to split.
    if (split && (!expect || !splice)) {
        split->Close();
        split = nullptr;
    }
    struct CloseSplit {
        InflateSplit* split;
        ~CloseSplit()
        {
            if (split)
                split->Close();
        }
    } closeSplit{split};
    // Where the owner's output meets the helper's exact bytes.
    enum class Join { None, Comparing, Off } join = split ? Join::None : Join::Off;
    uint64_t joinAt = 0;
    uint32_t crcAtJoin = 0;
    std::vector<uint8_t> exact;

    InflateResult result;
    bool inputEnded = false;
    uint64_t fed = 0;
    for (;;) {
        bool atLimit = false;
        if (s.avail_in == 0 && !inputEnded) {
            size_t cap = kInputBufferSize;
            if (join == Join::None) {
                const uint64_t limit = split->Limit(fed);
                if (limit == kNoLimit && split->Cancelled())
                    join = Join::Off;
                else if (fed >= limit)
                    atLimit = true;
                else
                    cap = static_cast<size_t>(std::min<uint64_t>(cap, limit - fed));
            }
            if (!atLimit) {
                const int64_t got = read(state_->in.get(), cap);
                if (got < 0)
                    return Fail(result, InflateError::ReadFailed, "cannot read compressed data");
                if (got == 0) {
                    inputEnded = true;
                } else {
                    s.next_in = state_->in.get();
                    s.avail_in = static_cast<uint32_t>(got);
                    fed += static_cast<uint64_t>(got);
                }
            }
        }

        const uint32_t inBefore = s.avail_in;
        s.next_out = state_->out.get();
        s.avail_out = static_cast<uint32_t>(kOutputBufferSize);
        if (isal_inflate(&s) < 0)
            return Fail(result, InflateError::CorruptData, "invalid compressed data");

        const uint8_t* out = state_->out.get();
        const size_t produced = kOutputBufferSize - s.avail_out;
        if (produced > 0) {
            if (expect && produced > expect->size - result.bytesOut)
                return Fail(result, InflateError::LongerThanDeclared, "data longer than its declared size");
            if (!write(out, produced))
                return Fail(result, InflateError::WriteFailed, "cannot write decompressed data");
            if (join == Join::Comparing) {
                const uint64_t from = result.bytesOut, to = from + produced;
                if (joinAt >= from && joinAt < to)
                    crcAtJoin = Crc32(result.crc, out, static_cast<size_t>(joinAt - from));
                const uint64_t a = std::max(from, joinAt), b = std::min(to, joinAt + exact.size());
                if (a < b && std::memcmp(out + (a - from), exact.data() + (a - joinAt), static_cast<size_t>(b - a)) != 0) {
                    split->Cancel();
                    join = Join::Off;
                }
            }
            result.crc = Crc32(result.crc, out, produced);
            result.bytesOut += produced;
            if (join == Join::Comparing && result.bytesOut >= joinAt + exact.size()) {
                // The owner's part is done and agrees with the helper's:
                // take the helper's part if it adds up, else go on alone.
                join = Join::Off;
                if (SpliceHelper(*split, splice, joinAt, *expect, crcAtJoin)) {
                    result.bytesOut = expect->size;
                    result.crc = expect->crc;
                    return result;
                }
            }
        }

        if (s.block_state == ISAL_BLOCK_FINISH)
            break;
        if (atLimit) {
            // Everything before the helper's block is decoded once no output
            // is pending; the decoder must then stand at that block's start.
            if (produced == kOutputBufferSize)
                continue;
            uint64_t bit = 0, lead = 0;
            if (split->Join(bit, lead, exact) && AtBlockStart(s, fed, bit)) {
                join = Join::Comparing;
                joinAt = result.bytesOut + lead;
            } else {
                split->Cancel();
                join = Join::Off;
            }
            continue;
        }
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

void FastInflate::Help(InflateSplit& split, const ReadHook& read, const WriteHook& write, uint64_t limit)
{
    using End = InflateSplit::HelperEnd;
    try {
        std::unique_ptr<uint8_t[]> input(new uint8_t[kHelperInput]);
        size_t size = 0;
        while (size < kHelperInput) {
            const int64_t got = read(input.get() + size, kHelperInput - size);
            if (got < 0)
                return split.Finish(End::Failed);
            if (got == 0)
                break;
            size += static_cast<size_t>(got);
        }
        if (size < kLongestHeader)
            return split.Finish(End::Failed);

        // Two decoders that differ only in the window they start with: the
        // bytes on which they agree do not depend on the real window.
        inflate_state& first = state_->isal;
        auto second = std::make_unique<inflate_state>();
        std::unique_ptr<uint8_t[]> secondOut(new uint8_t[kOutputBufferSize]);
        std::vector<uint8_t> zeros(kWindowSize, 0x00), ones(kWindowSize, 0xFF);
        std::vector<uint8_t> exact;  // first's bytes since the last disagreement
        uint64_t lead = 0;
        uint64_t boundary = 0;
        bool settled = false;
        const uint64_t scanEnd = 8 * std::min(kScanSpan, size - kLongestHeader);
        bool hopeless = false;
        for (uint64_t bit = 0; bit < scanEnd && !settled && !hopeless; ++bit) {
            if (!PlausibleBlockStart(input.get(), size, bit))
                continue;
            isal_inflate_init(&first);
            isal_inflate_init(second.get());
            isal_inflate_set_dict(&first, zeros.data(), kWindowSize);
            isal_inflate_set_dict(second.get(), ones.data(), kWindowSize);
            StartAt(first, input.get(), size, bit);
            StartAt(*second, input.get(), size, bit);
            exact.clear();
            uint64_t total = 0;
            for (;;) {
                if (split.Cancelled())
                    return split.Finish(End::Failed);
                first.next_out = state_->out.get();
                first.avail_out = static_cast<uint32_t>(kOutputBufferSize);
                second->next_out = secondOut.get();
                second->avail_out = static_cast<uint32_t>(kOutputBufferSize);
                // Data a decoder refuses: not a block start after all.
                if (isal_inflate(&first) < 0 || isal_inflate(second.get()) < 0 || first.avail_out != second->avail_out)
                    break;
                const size_t produced = kOutputBufferSize - first.avail_out;
                const uint8_t* a = state_->out.get();
                const uint8_t* b = secondOut.get();
                // After the last byte where the two differ.
                size_t from = produced;
                while (from > 0 && a[from - 1] == b[from - 1])
                    --from;
                if (from > 0)
                    exact.assign(a + from, a + produced);
                else
                    exact.insert(exact.end(), a, a + produced);
                total += produced;
                if (exact.size() >= kWindowSize) {
                    lead = total - exact.size();
                    boundary = bit;
                    settled = true;
                    break;
                }
                // A stream that ends, input that runs out, or a window that
                // stays unknown for long: later blocks would fare no better.
                if (first.block_state == ISAL_BLOCK_FINISH || total > kSettleLimit
                    || (first.avail_in == 0 && produced < kOutputBufferSize)) {
                    hopeless = true;
                    break;
                }
            }
        }
        second.reset();
        secondOut.reset();
        if (!settled)
            return split.Finish(End::Failed);
        const std::vector<uint8_t> compare(exact.begin(), exact.begin() + kWindowSize);
        if (!split.Publish(8 * split.Target() + boundary, lead, compare))
            return split.Finish(End::Failed);

        // From here on only the first decoder, whose window is now exact.
        uint64_t length = exact.size();
        if (lead + length > limit || !write(exact.data(), exact.size()))
            return split.Finish(End::Failed);
        split.Wrote(length);
        uint32_t crc = Crc32(0, exact.data(), exact.size());
        bool inputEnded = first.avail_in == 0 && size < kHelperInput;
        while (first.block_state != ISAL_BLOCK_FINISH) {
            if (split.Cancelled())
                return split.Finish(End::Failed);
            if (first.avail_in == 0 && !inputEnded) {
                const int64_t got = read(input.get(), kHelperInput);
                if (got < 0)
                    return split.Finish(End::Failed);
                inputEnded = got == 0;
                first.next_in = input.get();
                first.avail_in = static_cast<uint32_t>(got);
            }
            const uint32_t inBefore = first.avail_in;
            first.next_out = state_->out.get();
            first.avail_out = static_cast<uint32_t>(kOutputBufferSize);
            if (isal_inflate(&first) < 0)
                return split.Finish(End::Failed);
            const size_t produced = kOutputBufferSize - first.avail_out;
            if (produced == 0 && first.block_state != ISAL_BLOCK_FINISH
                && (inputEnded || (first.avail_in == inBefore && inBefore > 0)))
                return split.Finish(End::Failed);
            length += produced;
            if (lead + length > limit || !write(state_->out.get(), produced))
                return split.Finish(End::Failed);
            split.Wrote(length);
            crc = Crc32(crc, state_->out.get(), produced);
        }
        split.Finish(End::Done, crc);
    } catch (const std::bad_alloc&) {
        split.Finish(End::Failed);
    }
}

}  // namespace bf

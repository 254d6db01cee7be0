/*
 * Converts file names between raw bytes and UTF-16, and packs and reads change records as
 * little-endian 32-bit fields followed by the name. NameToUtf16 turns each byte that does not
 * start a well-formed UTF-8 sequence into one code unit 0xDC00 plus that byte, and Utf16ToName
 * turns it back. ChangeBatcher::Add fills the current batch or opens a new one, and links the
 * record before it by writing that record's NextEntryOffset. Take hands the batches over and
 * starts again empty. ReadChangeRecord does the reverse of Add for one record at a given offset.
 */
#include "ChangeRecord.h"

#include <cstring>

namespace bf {

namespace {

// Writes the lowest byte first whatever the host's byte order, so batches have the same layout on
// every machine.
void PutU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Length of the well-formed UTF-8 sequence at s (1-4), or 0.
size_t Utf8SequenceLength(const unsigned char* s, size_t n, char32_t& cp)
{
    // Example: E2 82 AC gives len 3 and cp 0x02, then 0x82, then 0x20AC, which is at least the
    // 0x800 minimum and is accepted. The overlong C0 80 decodes to 0 and is rejected.
    const unsigned char c = s[0];
    size_t len;
    char32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is treated like a bad lead byte.
    if (len > n)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

}  // namespace

std::u16string NameToUtf16(std::string_view bytes)
{
    std::u16string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp = 0;
        const size_t len = Utf8SequenceLength(s + i, bytes.size() - i, cp);
        if (len == 0) {
            // Only bytes 0x80..0xFF can get here, because every byte below 0x80 is a whole
            // sequence, so escapes stay within 0xDC80..0xDCFF.
            out.push_back(static_cast<char16_t>(0xDC00 + s[i]));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // Example: U+1F600 becomes 0xF600, which gives the pair 0xD83D and 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string Utf16ToName(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // A well-formed pair is decoded first, so its low half is never taken for an escaped byte.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out.push_back(static_cast<char>(cp - 0xDC00));  // an escaped raw byte
            continue;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // a lone surrogate no name can have produced
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

bool ReadChangeRecord(const uint8_t* data, size_t size, size_t offset, ChangeRecord& record)
{
    // Tests offset against size before subtracting so the difference cannot wrap. 12 bytes is the
    // three header fields.
    if (offset > size || size - offset < 12)
        return false;
    const uint8_t* p = data + offset;
    const uint32_t length = GetU32(p + 8);
    // Compared against the bytes left, not as offset plus length, so a huge length cannot overflow
    // the sum. Every check runs before record is written.
    if (length > size - offset - 12)
        return false;
    record.NextEntryOffset = GetU32(p);
    record.Action = GetU32(p + 4);
    record.FileNameLength = length;
    // Reads length / 2 code units, so an odd final byte belongs to no unit.
    record.FileName.resize(length / 2);
    for (size_t i = 0; i < length / 2; ++i)
        record.FileName[i] = static_cast<char16_t>(p[12 + 2 * i] | p[13 + 2 * i] << 8);
    return true;
}

void ChangeBatcher::Add(uint32_t action, std::string_view name)
{
    const std::u16string wide = NameToUtf16(name);
    const size_t nameBytes = wide.size() * 2;
    // Rounds up to a multiple of 4. "ab" needs 12 + 4 = 16 bytes, and "abc" needs 12 + 6 + 3 = 21,
    // masked down to 20.
    const size_t recordSize = (12 + nameBytes + 3) & ~size_t {3};
    // A record larger than kChangeBufferSize still opens a new batch, and the resize below grows
    // that batch past the reserve.
    if (batches_.empty() || batches_.back().size() + recordSize > kChangeBufferSize) {
        batches_.emplace_back();
        batches_.back().reserve(kChangeBufferSize);
    } else {
        ChangeBuffer& batch = batches_.back();
        // The distance is the previous record's padded size, so every NextEntryOffset stays a
        // multiple of 4. A record that opens a batch keeps 0, which ends the chain.
        PutU32(batch.data() + lastRecord_, static_cast<uint32_t>(batch.size() - lastRecord_));
    }
    ChangeBuffer& batch = batches_.back();
    lastRecord_ = batch.size();
    batch.resize(batch.size() + recordSize, 0);
    uint8_t* p = batch.data() + lastRecord_;
    PutU32(p, 0);
    PutU32(p + 4, action);
    PutU32(p + 8, static_cast<uint32_t>(nameBytes));
    for (size_t i = 0; i < wide.size(); ++i) {
        p[12 + 2 * i] = static_cast<uint8_t>(wide[i] & 0xFF);
        p[13 + 2 * i] = static_cast<uint8_t>(wide[i] >> 8);
    }
}

std::vector<ChangeBuffer> ChangeBatcher::Take()
{
    std::vector<ChangeBuffer> out;
    out.swap(batches_);
    // The next Add finds batches_ empty and starts a fresh batch, so this offset is never used
    // against an old batch.
    lastRecord_ = 0;
    return out;
}

}  // namespace bf

// Change records: the little-endian FILE_NOTIFY_INFORMATION layout that
// carries a batch of folder changes from the watcher to the dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bf {

// One batch holds at most this many bytes of whole records. A single record
// whose name does not fit travels alone in a larger batch rather than being lost.
inline constexpr size_t kChangeBufferSize = 1024;

enum ChangeAction : uint32_t {
    FILE_ACTION_ADDED = 1,
    FILE_ACTION_REMOVED = 2,
    FILE_ACTION_MODIFIED = 3,
    FILE_ACTION_RENAMED_OLD_NAME = 4,
    FILE_ACTION_RENAMED_NEW_NAME = 5,
};

using ChangeBuffer = std::vector<uint8_t>;

struct ChangeRecord {
    uint32_t NextEntryOffset = 0;
    uint32_t Action = 0;
    uint32_t FileNameLength = 0;  // bytes of UTF-16LE
    std::u16string FileName;
};

// File names are bytes. Bytes that are not valid UTF-8 travel as the lone
// surrogates U+DC80..U+DCFF, so every name survives the round trip.
std::u16string NameToUtf16(std::string_view bytes);
std::string Utf16ToName(std::u16string_view text);

// Reads the record at `offset`. False when its header or name would reach
// past `size`; `record` is then left as it was.
bool ReadChangeRecord(const uint8_t* data, size_t size, size_t offset, ChangeRecord& record);

// Packs records into batches of whole records, each batch at most
// kChangeBufferSize bytes, records 4-byte aligned, the last one's
// NextEntryOffset 0.
class ChangeBatcher {
public:
    void Add(uint32_t action, std::string_view name);
    bool Empty() const { return batches_.empty(); }
    std::vector<ChangeBuffer> Take();

private:
    std::vector<ChangeBuffer> batches_;
    size_t lastRecord_ = 0;  // offset of the last record in batches_.back()
};

}  // namespace bf

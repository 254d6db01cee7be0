// Fuzzes the change-record decode: arbitrary bytes as a batch handed to the
// dispatcher, the name round trip, and batches packed by ChangeBatcher read
// back record by record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ChangeRecord.h"
#include "Dispatch.h"
#include "PendingArchives.h"

namespace {

constexpr const char* kFolder = "/nonexistent-brackenfold-fuzz/";

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

void DecodeArbitraryBatch(const uint8_t* data, size_t size)
{
    bf::PendingArchives pending;
    size_t handled = 0;
    bf::Dispatcher dispatcher(
        [&](const std::string& path, const std::string& destination, bool) {
            Check(path.starts_with(kFolder) && destination.empty());
            return ++handled % 2 ? path + " : Unzipped" : std::string();
        },
        pending, kFolder);
    size_t emitted = 0;
    dispatcher.DecodeChange(data, size, [&](const bf::DispatchLine& line) {
        Check(!line.text.empty());
        ++emitted;
    });
    // Each record moves the offset forward; a pass that read nothing acts on nothing.
    Check(handled <= size);
    Check(emitted <= handled);
}

// What the watcher does: names in, batches out, the same names back.
void BatchRoundTrip(std::string_view bytes)
{
    std::vector<std::pair<uint32_t, std::string>> added;
    bf::ChangeBatcher batcher;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        if (end == std::string_view::npos)
            end = bytes.size();
        if (end > start + 1) {
            const uint32_t action = static_cast<uint8_t>(bytes[start]) % 5 + 1;
            std::string name(bytes.substr(start + 1, end - start - 1));
            batcher.Add(action, name);
            added.emplace_back(action, std::move(name));
        }
        start = end + 1;
    }
    std::vector<std::pair<uint32_t, std::string>> read;
    for (const bf::ChangeBuffer& batch : batcher.Take()) {
        size_t offset = 0, records = 0;
        bf::ChangeRecord record;
        while (bf::ReadChangeRecord(batch.data(), batch.size(), offset, record)) {
            ++records;
            Check(offset % 4 == 0);
            read.emplace_back(record.Action, bf::Utf16ToName(record.FileName));
            if (record.NextEntryOffset == 0)
                break;
            offset += record.NextEntryOffset;
        }
        Check(batch.size() <= bf::kChangeBufferSize || records == 1);
    }
    Check(read == added);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DecodeArbitraryBatch(data, size);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Check(bf::Utf16ToName(bf::NameToUtf16(bytes)) == bytes);
    BatchRoundTrip(bytes);
    return 0;
}

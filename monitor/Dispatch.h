// Decodes a batch of change records and hands added, modified and
// renamed-to files to the archive handler, then retries pending archives.
#pragma once

#include <functional>
#include <string>

#include "ChangeRecord.h"

namespace bf {

class ArchiveHandler;
class PendingArchives;

struct DispatchLine {
    std::string text;
    bool logged;  // change lines go to the list and the log; retry lines to the list only
};

class Dispatcher {
public:
    using Emit = std::function<void(const DispatchLine&)>;

    // The handler is an interface so tests can stand in for extraction.
    using HandleFn = std::function<std::string(const std::string& path, const std::string& destination, bool overwrite)>;

    Dispatcher(HandleFn handle, PendingArchives& pending, std::string monitoredFolder);

    // Acts on every record of the batch, in order, then retries pending
    // archives. A batch with no bytes decodes nothing.
    void DecodeChange(const uint8_t* buffer, size_t bytesDelivered, const Emit& emit);

    // Hands each pending archive that has grown to the handler, at most once
    // per call. Entries that are gone, or turn out not to be archives, leave
    // the list.
    void RetryPendingArchives(const Emit& emit);

    const ChangeRecord& LastRecord() const { return record_; }
    const std::string& MonitoredFolder() const { return folder_; }

private:
    HandleFn handle_;
    PendingArchives& pending_;
    std::string folder_;  // ends in "/"
    ChangeRecord record_;
};

}  // namespace bf

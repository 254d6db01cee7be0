#include "Dispatch.h"

#include <sys/stat.h>

#include "PendingArchives.h"
#include "Shared.h"

namespace bf {

Dispatcher::Dispatcher(HandleFn handle, PendingArchives& pending, std::string monitoredFolder)
    : handle_(std::move(handle)), pending_(pending), folder_(std::move(monitoredFolder))
{
    if (folder_.empty() || folder_.back() != '/')
        folder_ += '/';
}

void Dispatcher::DecodeChange(const uint8_t* buffer, size_t bytesDelivered, const Emit& emit)
{
    size_t offset = 0;
    while (bytesDelivered > 0) {
        if (!ReadChangeRecord(buffer, bytesDelivered, offset, record_))
            break;
        const std::string path = folder_ + Utf16ToName(record_.FileName);
        switch (record_.Action) {
        case FILE_ACTION_ADDED: {
            std::string line = handle_(path, "", false);
            if (!line.empty())
                emit({std::move(line), true});
            break;
        }
        case FILE_ACTION_MODIFIED:
            handle_(path, "", true);
            break;
        case FILE_ACTION_RENAMED_NEW_NAME:
            handle_(path, "", false);
            break;
        default:  // removed, old name, or nothing
            break;
        }
        // Records are always followed, so no change of a batch is dropped;
        // an offset that does not move forward ends the batch.
        if (record_.NextEntryOffset == 0 || record_.NextEntryOffset > bytesDelivered - offset)
            break;
        offset += record_.NextEntryOffset;
    }
    RetryPendingArchives(emit);
}

void Dispatcher::RetryPendingArchives(const Emit& emit)
{
    for (const std::string& path : pending_.Entries()) {
        if (!pending_.Contains(path))
            continue;
        struct stat st {};
        if (!FileExists(path) || ::stat(path.c_str(), &st) != 0) {
            pending_.RemovePendingArchive(path);
            continue;
        }
        if (st.st_size <= 0)
            continue;
        std::string line = handle_(path, "", false);
        // Still listed although it has content: the handler found no archive
        // there, so it would come back every time.
        if (pending_.Contains(path)) {
            struct stat now {};
            if (::stat(path.c_str(), &now) != 0 || now.st_size > 0)
                pending_.RemovePendingArchive(path);
        }
        if (!line.empty())
            emit({std::move(line), false});
    }
}

}  // namespace bf

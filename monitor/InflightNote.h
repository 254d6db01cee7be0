// Remembers the archive being extracted, so one cut short by a crash, a
// power cut or SIGKILL is extracted again when monitoring next starts.
#pragma once

#include <string>

namespace bf {

class InflightNote {
public:
    // One note per watched folder, in the per-user state folder.
    explicit InflightNote(const std::string& folder);

    void Set(const std::string& archive);
    void Clear();
    // The archive a killed run left unfinished, or empty; forgets it.
    std::string Take();

private:
    std::string path_;
    bool set_ = false;
};

}  // namespace bf

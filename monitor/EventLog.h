// The event log: append-only text lines with the local date and time.
#pragma once

#include <mutex>
#include <string>

namespace bf {

class EventLog {
public:
    explicit EventLog(std::string path) : path_(std::move(path)) {}

    // log.txt beside the program when that folder is writable, else
    // $XDG_STATE_HOME/brackenfold/log.txt (the folder is created).
    static std::string DefaultPath();

    const std::string& Path() const { return path_; }

    // Each returns false, with the reason, when the line could not be written.
    bool Started(std::string* reason) { return Write("Monitoring Started at" + DateTime(), reason); }
    bool Stopped(std::string* reason) { return Write("Monitoring Stopped at" + DateTime(), reason); }
    bool Change(const std::string& line, std::string* reason) { return Write(line + " at " + DateTime(), reason); }

private:
    static std::string DateTime();
    bool Write(const std::string& text, std::string* reason);

    const std::string path_;
    std::mutex mutex_;  // lines from the window's thread and the dispatch thread stay whole
};

}  // namespace bf

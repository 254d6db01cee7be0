/*
 * Picks where the log file lives and appends lines to it one at a time, with AppendLogLine doing
 * the write itself.
 */
#include "EventLog.h"

#include <unistd.h>

#include <filesystem>

#include "Shared.h"

namespace bf {

std::string EventLog::DefaultPath()
{
    const std::string program = ProgramFolder();
    // Checks write access on the program folder itself. The file log.txt may not exist yet.
    if (::access(program.c_str(), W_OK) == 0)
        return program + "log.txt";
    const std::string dir = UserStateFolder() + "brackenfold/";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir + "log.txt";
}

std::string EventLog::DateTime() { return DateTimeText(); }

bool EventLog::Write(const std::string& text, std::string* reason)
{
    // Held during the whole append, so two threads' lines cannot interleave.
    std::lock_guard lock(mutex_);
    std::string why;
    if (AppendLogLine(text, path_, &why))
        return true;
    if (reason)
        *reason = "Cannot write the log " + path_ + ": " + why;
    return false;
}

}  // namespace bf

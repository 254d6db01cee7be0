// Helpers shared by every layer: file tests, the log append, program paths.
#pragma once

#include <string>

namespace bf {

// True when the path's modification time can be read; never throws.
bool FileExists(const std::string& path);

// Appends text and a CR LF to the file, creating it when missing.
// Returns false (with errno's reason in *reason when given) on any failure.
bool AppendLogLine(const std::string& text, const std::string& path, std::string* reason = nullptr);

// Folder that holds the running executable, ending in "/".
std::string ProgramFolder();

// The local date and time as the event log writes it: the locale's short
// date, a blank, and the time of day to the second.
std::string DateTimeText();

// The text with control characters written as escapes (\n, \t, \x1b...),
// so a file name can never break a line of the log or of the change list.
std::string EscapeControlCharacters(const std::string& text);

// Per-user state folder ($XDG_STATE_HOME, else ~/.local/state) ending in "/".
std::string UserStateFolder();

}  // namespace bf

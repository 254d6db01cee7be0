/*
 * Small POSIX helpers used across the program: a stat-based existence test, a writer that appends
 * one line to the log, lookups of the executable's folder and the per-user state folder, a
 * locale-formatted timestamp, and an escaper that turns control bytes into visible sequences. The
 * only state kept between calls is the one-time LC_TIME setup in DateTimeText.
 */
#include "Shared.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bf {

bool FileExists(const std::string& path)
{
    if (path.empty())
        return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool AppendLogLine(const std::string& text, const std::string& path, std::string* reason)
{
    // One write() per line keeps lines whole when two writers share the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (reason)
            *reason = std::strerror(errno);
        return false;
    }
    std::string line = text;
    line += "\r\n";
    bool ok = true;
    const char* p = line.data();
    size_t left = line.size();
    // write may take fewer bytes than asked, so p and left advance until the whole line is out.
    // EINTR retries the same chunk, and a zero return is treated as a failure with EIO as its
    // reason.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (reason)
                *reason = std::strerror(n < 0 ? errno : EIO);
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // A failing close fails the call only when every write succeeded, so the reason from the first
    // error is the one kept.
    if (::close(fd) != 0 && ok) {
        if (reason)
            *reason = std::strerror(errno);
        ok = false;
    }
    return ok;
}

std::string ProgramFolder()
{
    char buf[4096];
    // readlink does not add a terminating NUL, so the string is built from exactly n bytes. On
    // failure the relative folder "./" is returned.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "./";
    std::string exe(buf, static_cast<size_t>(n));
    // Keeps everything up to and including the last slash: "/opt/bf/brackenfold" gives "/opt/bf/".
    return exe.substr(0, exe.rfind('/') + 1);
}

std::string DateTimeText()
{
    // The C library reads LC_TIME from the environment only after setlocale().
    static const bool localeSet = [] { std::setlocale(LC_TIME, ""); return true; }();
    (void)localeSet;
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    ::localtime_r(&now, &tm);
    char date[64] = {};
    char time[64] = {};
    std::strftime(date, sizeof date, "%x", &tm);
    std::strftime(time, sizeof time, "%X", &tm);
    return std::string(date) + " " + time;
}

std::string EscapeControlCharacters(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x20 up, except DEL, pass unchanged, including UTF-8 bytes above 0x7F. Other
        // control bytes take the hex form: ESC (0x1b) becomes \x1b.
        if (u >= 0x20 && u != 0x7F) {
            out.push_back(c);
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 15]);
        }
        }
    }
    return out;
}

std::string UserStateFolder()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string dir;
    // Only an absolute XDG_STATE_HOME is used. Otherwise the folder is HOME plus /.local/state,
    // and an unset HOME leaves just "/.local/state".
    if (state && *state == '/') {
        dir = state;
    } else {
        const char* home = std::getenv("HOME");
        dir = std::string(home ? home : "") + "/.local/state";
    }
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir;
}

}  // namespace bf

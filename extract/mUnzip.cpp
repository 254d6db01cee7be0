/*
 * Bridges the component to the zip reader through the unzip library's callback record.
 * CallUnzipLibrary records the calling component in a thread-local and turns its options record
 * and name lists into ReaderOptions. It then runs RunZipReader with LibraryCallbacks, which hands
 * each reader hook to the matching function of the record. Those free callbacks take no context,
 * so they reach the component through CurrentUnzip, convert names to backslashes and raise its
 * events. Exceptions are caught at each of these boundaries, and the file also supplies version
 * data and name-splitting helpers.
 */
#include "mUnzip.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>

#include "ZipReader.h"

namespace bf {

// Set by CallUnzipLibrary and not cleared afterwards. Callbacks on a thread where it was never set
// raise nothing.
thread_local cUnzip* CurrentUnzip = nullptr;
// Once a request is refused, later password requests in the same run fail at once without asking.
// It is reset at the start of every run.
thread_local bool PasswordRefused = false;

namespace {

// Passwords are cut to 254 bytes; the local buffer in Password is two bytes longer.
constexpr size_t kPasswordMax = 254;
constexpr size_t kReplaceNameMax = 32801;
constexpr size_t kMethodMax = 256;
// The longest name a zip header can hold; a shorter cut would make listed
// names that no longer match their entries.
constexpr size_t kEntryNameMax = 65535;
// Print and service texts whose size lies outside 2..31999 are ignored.
constexpr unsigned long kShortest = 2;
constexpr unsigned long kLongest = 31999;

std::string CText(const char* p, size_t max)
{
    // Reads at most max bytes and stops at a NUL. A null pointer gives an empty string.
    return p ? std::string(p, strnlen(p, max)) : std::string();
}

// Texts reach the library as NUL-terminated copies, so they end at the first NUL.
std::string UpToNul(const std::string& text)
{
    return text.substr(0, text.find('\0'));
}

std::vector<std::string> FirstNames(int32_t count, const std::vector<std::string>& names)
{
    // A negative count takes no names, and a count beyond the list takes them all. For example,
    // count 5 with 3 names copies 3.
    const size_t n = std::min(static_cast<size_t>(std::max(count, 0)), names.size());
    std::vector<std::string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        out.push_back(UpToNul(names[i]));
    return out;
}

void TrimBlanks(std::string& text)
{
    // Only spaces are trimmed. An all-blank text becomes empty, which PasswordCallback treats as a
    // refusal.
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(text.find_last_not_of(' ') + 1);
    text.erase(0, first);
}

template<size_t N>
void CopyField(char (&field)[N], const std::string& text)
{
    // Keeps room for the terminator, so a text of N or more bytes loses its tail.
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

uint8_t VersionByte(int value)
{
    // For example, 300 becomes 255 and -1 becomes 0.
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// Percent saved, as listings show it; negative when an entry grew.
int32_t CompressionFactor(uint64_t size, uint64_t packed)
{
    // For example, size 1000 with packed 250 gives 75, and packed 1200 gives -20. The lower clamp
    // keeps the cast to int32 in range.
    if (size == 0)
        return 0;
    const double saved = (static_cast<double>(size) - static_cast<double>(packed)) * 100.0 / static_cast<double>(size);
    return static_cast<int32_t>(std::clamp(saved, -1e9, 100.0));
}

// The reader's hooks, delivered through the library's callback record so
// the callbacks see exactly what the library would hand them.
class LibraryCallbacks final : public ReaderCallbacks {
public:
    LibraryCallbacks(const USERFUNCTIONS& functions, cUnzip& unzip) : f_(functions), unzip_(unzip) {}

    void Message(const std::string& text) override
    {
        if (!f_.print)
            return;
        // The library's functions take a writable char pointer, so each text is copied first.
        std::string copy = text;
        f_.print(copy.data(), copy.size());
    }

    int Replace(const std::string& name) override
    {
        if (!f_.replace)
            return 100;
        std::string copy = name;
        return f_.replace(copy.data());
    }

    bool Password(const std::string& entry, std::string& password) override
    {
        if (!f_.password)
            return false;
        char buffer[kPasswordMax + 2] = {};
        // The function signals a given password by returning 0. The buffer is wiped afterwards in
        // either case.
        const bool given = f_.password(buffer, static_cast<int>(sizeof buffer), "Enter password for: ", entry.c_str()) == 0;
        if (given)
            password.assign(buffer, strnlen(buffer, sizeof buffer));
        explicit_bzero(buffer, sizeof buffer);
        return given;
    }

    void Listed(const ReaderEntry& entry) override
    {
        if (!f_.SendApplicationMessage)
            return;
        std::tm tm {};
        const std::time_t mtime = entry.mtime;
        // Converted in local time. tm_mon counts from 0 and tm_year from 1900, hence the
        // adjustments.
        localtime_r(&mtime, &tm);
        f_.SendApplicationMessage(entry.size, entry.compressedSize,
                                  static_cast<unsigned>(CompressionFactor(entry.size, entry.compressedSize)),
                                  static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                                  static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_hour),
                                  static_cast<unsigned>(tm.tm_min), ' ', entry.name.c_str(), entry.methodName.c_str(),
                                  entry.crc, entry.encrypted ? 'E' : ' ');
    }

    bool Service(const std::string& entry, uint64_t size) override
    {
        return f_.ServCallBk && f_.ServCallBk(entry.c_str(), size) != 0;
    }

    void Progress(uint64_t done, uint64_t total) override
    {
        if (!unzip_.ByteProgress)
            return;
        // Exceptions from the handler are swallowed so they never unwind through the reader.
        try {
            unzip_.ByteProgress(done, total);
        } catch (...) {
        }
    }

private:
    const USERFUNCTIONS& f_;
    cUnzip& unzip_;
};

}  // namespace

int32_t CallUnzipLibrary(cUnzip& unzip, DCL& dcl, int32_t includeCount, const std::vector<std::string>& includeNames,
                         int32_t excludeCount, const std::vector<std::string>& excludeNames)
{
    CurrentUnzip = &unzip;
    USERFUNCTIONS functions;
    functions.print = PrintCallback;
    functions.sound = nullptr;
    functions.replace = ReplaceCallback;
    functions.password = PasswordCallback;
    functions.SendApplicationMessage = MessageCallback;
    functions.ServCallBk = ServiceCallback;
    PasswordRefused = false;
    try {
        ReaderOptions options;
        options.include = FirstNames(includeCount, includeNames);
        options.exclude = FirstNames(excludeCount, excludeNames);
        // Each text is cut at its first NUL, so a listing's one-NUL destination becomes empty.
        options.archive = UpToNul(dcl.lpszZipFN);
        options.destination = UpToNul(dcl.lpszExtractDir);
        options.list = dcl.nvflag != 0;
        options.useFolderNames = dcl.ndflag != 0;
        options.overwrite = dcl.noflag != 0;
        options.archiveFd = unzip.ArchiveFd();
        options.cancel = unzip.CancelFlag();
        options.published = unzip.Published();
        // The callbacks hold references to functions and unzip, and both outlive RunZipReader.
        LibraryCallbacks callbacks(functions, unzip);
        const ReaderResult result = RunZipReader(options, callbacks);
        if (result.ok()) {
            unzip.lastError_.clear();
            return 0;
        }
        unzip.lastError_ = result.reason;
        // The number follows UnzipStatus, for example 11 when no entry matched. The -1 below means
        // the reader threw.
        return static_cast<int32_t>(result.status);
    } catch (const std::exception& e) {
        unzip.lastError_ = std::string("the zip reader could not run: ") + e.what();
    } catch (...) {
        unzip.lastError_ = "the zip reader could not run";
    }
    return -1;
}

void UzpVersion2(UzpVer2& version)
{
    // A record of any other size is left untouched.
    if (version.structlen != sizeof(UzpVer2))
        return;
    const ReaderVersion reader = ZipReaderVersion();
    version.flag = 0;
    CopyField(version.betalevel, reader.extra);
    version.unzip = version.windll = {VersionByte(reader.major), VersionByte(reader.minor), VersionByte(reader.revision), 0};
}

int PrintCallback(char* buffer, unsigned long size)
{
    if (!buffer || size < kShortest || size > kLongest)
        return 0;
    try {
        std::string text(buffer, size);
        ToBackslashes(text);
        // Each print text reaches the Progress event with a count of 1.
        if (CurrentUnzip)
            CurrentUnzip->RaiseProgress(1, text);
    } catch (...) {
    }
    return 0;
}

int ReplaceCallback(char* filename)
{
    // 100 keeps the file when there is no handler or the handler throws.
    int32_t eResponse = 100;
    try {
        std::string name = CText(filename, kReplaceNameMax);
        ToBackslashes(name);
        if (CurrentUnzip)
            CurrentUnzip->RaiseOverwritePrompt(name, eResponse);
    } catch (...) {
    }
    return eResponse;
}

int PasswordCallback(char* buffer, int size, const char* /*prompt*/, const char* /*entry*/)
{
    if (PasswordRefused)
        return 1;
    std::string sPassword;
    bool bCancel = false;
    try {
        if (CurrentUnzip)
            CurrentUnzip->RaisePasswordRequest(sPassword, bCancel);
        TrimBlanks(sPassword);
    } catch (...) {
    }
    // A cancel or a blank password refuses and marks the run, so no later entry asks again.
    if (bCancel || sPassword.empty()) {
        PasswordRefused = true;
        return 1;
    }
    // Never past the buffer the library gave, and always NUL-terminated.
    if (!buffer || size < 1) {
        explicit_bzero(sPassword.data(), sPassword.size());
        return 1;
    }
    // For example, size 256 with a 300-byte password copies 254 bytes, then puts the NUL at index
    // 254.
    const size_t n = std::min({sPassword.size(), kPasswordMax, static_cast<size_t>(size) - 1});
    std::memcpy(buffer, sPassword.data(), n);
    buffer[n] = '\0';
    explicit_bzero(sPassword.data(), sPassword.size());
    return 0;
}

void MessageCallback(unsigned long /*ucsize*/, unsigned long csize, unsigned cfactor, unsigned month, unsigned day,
                     unsigned year, unsigned hour, unsigned minute, char /*mark*/, const char* filename,
                     const char* methbuf, unsigned long crc, char fCrypt)
{
    try {
        if (!CurrentUnzip)
            return;
        const SplitName split = SplitEntryName(CText(filename, kEntryNameMax));
        using namespace std::chrono;
        DateTime date {};
        const year_month_day ymd {std::chrono::year(static_cast<int>(year)), std::chrono::month(month), std::chrono::day(day)};
        // An impossible date, such as month 13, leaves date at its default.
        if (ymd.ok())
            date = local_days(ymd) + hours(hour) + minutes(minute);
        // Bit 64 marks encryption. Listed sends 'E' (0x45), which has that bit set, or a blank
        // (0x20), which does not.
        const bool encrypted = (static_cast<unsigned char>(fCrypt) & 64) != 0;
        CurrentUnzip->AddEntry(split.name, split.folder, date, static_cast<int64_t>(csize), static_cast<uint32_t>(crc),
                               encrypted, static_cast<int32_t>(cfactor), CText(methbuf, kMethodMax));
    } catch (...) {
    }
}

int ServiceCallback(const char* entry, unsigned long size)
{
    // Outside 2..31999 this returns 0 without raising Cancel. Inside that range, at most size
    // bytes of the name are read.
    if (size < kShortest || size > kLongest)
        return 0;
    bool bCancel = false;
    try {
        std::string name = CText(entry, size);
        ToBackslashes(name);
        if (CurrentUnzip)
            CurrentUnzip->RaiseCancel(name, bCancel);
    } catch (...) {
    }
    // A nonzero return stops the run.
    return bCancel ? 1 : 0;
}

void ToBackslashes(std::string& text)
{
    // The first character is kept, so "/a/b" becomes "/a\b".
    if (text.size() > 1)
        std::replace(text.begin() + 1, text.end(), '/', '\\');
}

SplitName SplitEntryName(const std::string& name)
{
    std::string text = UpToNul(name);
    // Only a separator that ToBackslashes makes splits; a stored "\" stays part of a name.
    const size_t cut = text.find_last_of('/');
    ToBackslashes(text);
    if (cut == std::string::npos || cut == 0)
        return {std::string(), text};
    return {text.substr(0, cut), text.substr(cut + 1)};
}

}  // namespace bf

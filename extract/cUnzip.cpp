/*
 * Implements the unzip component's entry list and its operations on top of CallUnzipLibrary.
 * ZipFile sets the archive and empties the list. Directory then lists into that list, and the
 * library calls back once per entry through AddEntry. Unzip turns the selection into include names
 * and extracts. Entries are numbered from 1, and each indexed access goes through At. The Raise
 * methods pass the library's callbacks on to the event handlers.
 */
#include "cUnzip.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "mUnzip.h"

namespace bf {

namespace {

// The reader matches stored names, which use "/".
std::string IncludeName(const EntryInfo& entry)
{
    // A folder made of one NUL character counts as no folder, the same as an empty one, so only
    // the bare name is returned.
    if (entry.FileDirectory.empty() || entry.FileDirectory == std::string(1, '\0'))
        return entry.Filename;
    std::string name = entry.FileDirectory + "/" + entry.Filename;
    // The backslashes that join folder parts become slashes. For example, folder "docs\img" and
    // name "a.png" give "docs/img/a.png".
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

}  // namespace

const EntryInfo& cUnzip::At(int32_t lIndex) const
{
    if (lIndex < 1 || lIndex > FileCount())
        throw std::out_of_range("entry index " + std::to_string(lIndex) + " outside 1.." + std::to_string(FileCount()));
    return entries_[static_cast<size_t>(lIndex - 1)];
}

EntryInfo& cUnzip::At(int32_t lIndex)
{
    // Calls the const overload so the bounds check lives in one place. The entry itself is not
    // const, so casting the constness away is allowed.
    return const_cast<EntryInfo&>(std::as_const(*this).At(lIndex));
}

int64_t cUnzip::FilePackedSize(int32_t lIndex) const
{
    const EntryInfo& entry = At(lIndex);
    // Integer arithmetic truncates. For example, FileSize 2000 with ratio 40 gives 800.
    return entry.FileSize * entry.FileCompressionRatio / 100;
}

void cUnzip::ZipFile(const std::string& sFIle)
{
    zipFile_ = sFIle;
    entries_.clear();
}

void cUnzip::Directory()
{
    dcl_.lpszZipFN = zipFile_;
    // A listing passes a destination of one NUL, which CallUnzipLibrary cuts to an empty string.
    dcl_.lpszExtractDir = std::string(1, '\0');
    dcl_.nvflag = 1;
    CallUnzipLibrary(*this, dcl_, 0, {}, 0, {});
}

bool cUnzip::Unzip()
{
    lastError_.clear();
    try {
        if (zipFile_.empty())
            return false;
        std::vector<std::string> names;
        // When every entry is selected, or none are, or the list is empty, names stays empty and
        // the reader takes all entries.
        const bool all = std::all_of(entries_.begin(), entries_.end(), [](const EntryInfo& e) { return e.FileSelected; });
        if (!all) {
            for (const EntryInfo& entry : entries_) {
                if (entry.FileSelected)
                    names.push_back(IncludeName(entry));
            }
        }
        dcl_.lpszZipFN = zipFile_;
        dcl_.nvflag = 0;
        dcl_.lpszExtractDir = unzipFolder_;
        const int32_t status = CallUnzipLibrary(*this, dcl_, static_cast<int32_t>(names.size()), names, 0, {});
        if (status != 0 && lastError_.empty())
            lastError_ = "extraction failed (status " + std::to_string(status) + ")";
        return status != 0;
    } catch (const std::exception& e) {
        // A failure here is a failed extraction, never a success.
        try {
            // The assignment can itself throw, which is why it has its own try.
            lastError_ = e.what();
        } catch (...) {
        }
        return true;
    }
}

void cUnzip::GetVersion(int32_t& lMajor, int32_t& lMinor, int32_t& lRevision, DateTime& /*dDate*/,
                        std::string& sExtraInfo)
{
    UzpVer2 version {};
    // UzpVersion2 fills the record only when structlen equals its size; otherwise the blanks set
    // below are left as they are.
    version.structlen = sizeof version;
    version.flag = 0;
    std::memset(version.betalevel, ' ', 9);
    std::memset(version.date, ' ', 19);
    std::memset(version.zlib_version_text, ' ', 9);
    UzpVersion2(version);

    const char* nul = static_cast<const char*>(std::memchr(version.betalevel, '\0', sizeof version.betalevel));
    // A text ended by a NUL is padded back to the field's width with blanks. An empty or
    // unterminated field is taken whole.
    if (nul && nul != version.betalevel) {
        sExtraInfo.assign(version.betalevel, static_cast<size_t>(nul - version.betalevel));
        sExtraInfo.resize(sizeof version.betalevel, ' ');
    } else {
        sExtraInfo.assign(version.betalevel, sizeof version.betalevel);
    }
    lMajor = version.windll.major;
    lMinor = version.windll.minor;
    lRevision = version.windll.patchlevel;
}

void cUnzip::AddEntry(const std::string& name, const std::string& folder, DateTime date, int64_t size, uint32_t crc,
                      bool encrypted, int32_t ratio, const std::string& method)
{
    if (name.empty() || name == std::string(1, '\0'))
        return;
    EntryInfo entry;
    entry.Filename = name;
    entry.FileDirectory = folder;
    entry.FileDate = date;
    entry.FileSize = size;
    entry.FileCRC = crc;
    entry.FileCompressionRatio = ratio;
    entry.FileCompressionMethod = method;
    entry.FileEncrypted = encrypted;
    // New entries start selected, so a fresh listing followed by Unzip extracts everything.
    entry.FileSelected = true;
    entries_.push_back(std::move(entry));
}

void cUnzip::RaiseCancel(const std::string& sMsg, bool& bCancel)
{
    // With no handler, bCancel keeps the value it came with, so the library goes on.
    if (Cancel)
        Cancel(sMsg, bCancel);
}

void cUnzip::RaiseOverwritePrompt(const std::string& sFIle, int32_t& eResponse)
{
    if (OverwritePrompt)
        OverwritePrompt(sFIle, eResponse);
}

void cUnzip::RaisePasswordRequest(std::string& sPassword, bool& bCancel)
{
    if (PasswordRequest)
        PasswordRequest(sPassword, bCancel);
}

void cUnzip::RaiseProgress(int32_t lCount, const std::string& sMsg)
{
    if (Progress)
        Progress(lCount, sMsg);
}

}  // namespace bf

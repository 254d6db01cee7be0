// The unzip component: option properties over the unzip library's options
// record, the entry list of the last listing, Unzip / Directory / GetVersion,
// and the four events the library raises through the callbacks of mUnzip.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bf {

class PublishedPaths;

// Local date and time of an entry, to the minute.
using DateTime = std::chrono::local_seconds;

// The unzip library's options record, field for field. Booleans are 1 or 0.
struct DCL {
    int32_t ExtractOnlyNewer = 0;   // 1
    int32_t SpaceToUnderscore = 0;  // 2
    int32_t PromptToOverwrite = 0;  // 3
    int32_t fQuiet = 0;             // 4: MessageLevel
    int32_t ncflag = 0;             // 5
    int32_t ntflag = 0;             // 6: TestZip
    int32_t nvflag = 0;             // 7: 1 lists, 0 extracts
    int32_t nfflag = 0;             // 8
    int32_t nzflag = 0;             // 9
    int32_t ndflag = 0;             // 10: UseFolderNames
    int32_t noflag = 0;             // 11: OverwriteExisting
    int32_t naflag = 0;             // 12: ConvertCRToCRLF
    int32_t nZIflag = 0;            // 13
    int32_t C_flag = 0;             // 14: CaseSensitiveFileNames
    int32_t fPrivilege = 0;         // 15
    std::string lpszZipFN;          // 16: the archive
    std::string lpszExtractDir;     // 17: the extraction folder; "\0" while listing
};

struct EntryInfo {
    std::string Filename;             // own name, behind the last folder separator
    std::string FileDirectory;        // folder inside the archive, parts joined by "\"
    int64_t FileSize = 0;             // compressed size, as listed
    int32_t FileCompressionRatio = 0; // percent saved
    std::string FileCompressionMethod;
    DateTime FileDate {};
    uint32_t FileCRC = 0;
    bool FileEncrypted = false;
    bool FileSelected = false;
};

// One object is used by one thread at a time.
class cUnzip {
public:
    cUnzip() = default;
    cUnzip(const cUnzip&) = delete;
    cUnzip& operator=(const cUnzip&) = delete;

    bool ExtractOnlyNewer() const { return dcl_.ExtractOnlyNewer != 0; }
    void ExtractOnlyNewer(bool bState) { dcl_.ExtractOnlyNewer = bState ? 1 : 0; }
    bool SpaceToUnderScore() const { return dcl_.SpaceToUnderscore != 0; }
    void SpaceToUnderScore(bool bState) { dcl_.SpaceToUnderscore = bState ? 1 : 0; }
    bool PromptToOverwrite() const { return dcl_.PromptToOverwrite != 0; }
    void PromptToOverwrite(bool bState) { dcl_.PromptToOverwrite = bState ? 1 : 0; }
    int32_t MessageLevel() const { return dcl_.fQuiet; }
    void MessageLevel(int32_t eLevel) { dcl_.fQuiet = eLevel; }
    bool TestZip() const { return dcl_.ntflag != 0; }
    void TestZip(bool bState) { dcl_.ntflag = bState ? 1 : 0; }
    // True keeps the folders stored in the archive; false puts every file directly in UnzipFolder.
    bool UseFolderNames() const { return dcl_.ndflag != 0; }
    void UseFolderNames(bool bState) { dcl_.ndflag = bState ? 1 : 0; }
    // True replaces existing files without asking; false asks OverwritePrompt.
    bool OverwriteExisting() const { return dcl_.noflag != 0; }
    void OverwriteExisting(bool bState) { dcl_.noflag = bState ? 1 : 0; }
    bool ConvertCRToCRLF() const { return dcl_.naflag != 0; }
    void ConvertCRToCRLF(bool bState) { dcl_.naflag = bState ? 1 : 0; }
    bool CaseSensitiveFileNames() const { return dcl_.C_flag != 0; }
    void CaseSensitiveFileNames(bool bState) { dcl_.C_flag = bState ? 1 : 0; }

    // The entry list, numbered from 1; an index outside 1..FileCount throws std::out_of_range.
    int32_t FileCount() const { return static_cast<int32_t>(entries_.size()); }
    const std::string& Filename(int32_t lIndex) const { return At(lIndex).Filename; }
    const std::string& FileDirectory(int32_t lIndex) const { return At(lIndex).FileDirectory; }
    int64_t FileSize(int32_t lIndex) const { return At(lIndex).FileSize; }
    // FileSize times FileCompressionRatio, divided by 100, the fraction dropped.
    int64_t FilePackedSize(int32_t lIndex) const;
    int32_t FileCompressionRatio(int32_t lIndex) const { return At(lIndex).FileCompressionRatio; }
    DateTime FileDate(int32_t lIndex) const { return At(lIndex).FileDate; }
    uint32_t FileCRC(int32_t lIndex) const { return At(lIndex).FileCRC; }
    const std::string& FileCompressionMethod(int32_t lIndex) const { return At(lIndex).FileCompressionMethod; }
    bool FileEncrypted(int32_t lIndex) const { return At(lIndex).FileEncrypted; }
    bool FileSelected(int32_t lIndex) const { return At(lIndex).FileSelected; }
    void FileSelected(int32_t lIndex, bool bState) { At(lIndex).FileSelected = bState; }

    // Appends the archive's entries to the entry list (it is not emptied first).
    void Directory();
    // Extracts the selected entries (all when all or none are selected).
    // True when it failed; LastError() then says why.
    bool Unzip();

    const std::string& UnzipFolder() const { return unzipFolder_; }
    void UnzipFolder(const std::string& sFolder) { unzipFolder_ = sFolder; }
    const std::string& ZipFile() const { return zipFile_; }
    // Also empties the entry list.
    void ZipFile(const std::string& sFIle);

    // Leaves dDate as it was.
    void GetVersion(int32_t& lMajor, int32_t& lMinor, int32_t& lRevision, DateTime& dDate, std::string& sExtraInfo);

    // Events. With no handler the arguments keep the values they came with:
    // the library goes on, keeps existing files (100), gets no password, and
    // progress goes nowhere.
    std::function<void(const std::string& sMsg, bool& bCancel)> Cancel;
    std::function<void(const std::string& sFIle, int32_t& eResponse)> OverwritePrompt;
    std::function<void(std::string& sPassword, bool& bCancel)> PasswordRequest;
    std::function<void(int32_t lCount, const std::string& sMsg)> Progress;
    // Bytes written so far out of the total to write, while Unzip runs.
    std::function<void(uint64_t done, uint64_t total)> ByteProgress;

    // Why the last Unzip or Directory failed; empty after a success.
    const std::string& LastError() const { return lastError_; }
    // Set from any thread to stop a running Unzip or Directory promptly.
    void SetCancelFlag(const std::atomic<bool>* flag) { cancelFlag_ = flag; }
    const std::atomic<bool>* CancelFlag() const { return cancelFlag_; }
    // An open descriptor of ZipFile to read instead of opening the path; -1 opens the path.
    void SetArchiveFd(int fd) { archiveFd_ = fd; }
    int ArchiveFd() const { return archiveFd_; }
    // Told of every path about to be published, so the watcher can skip it.
    void SetPublishedPaths(PublishedPaths* published) { published_ = published; }
    PublishedPaths* Published() const { return published_; }

    // The options record as the library gets it.
    const DCL& Record() const { return dcl_; }

private:
    friend int32_t CallUnzipLibrary(cUnzip&, DCL&, int32_t, const std::vector<std::string>&, int32_t,
                                    const std::vector<std::string>&);
    friend int PrintCallback(char*, unsigned long);
    friend int ReplaceCallback(char*);
    friend int PasswordCallback(char*, int, const char*, const char*);
    friend void MessageCallback(unsigned long, unsigned long, unsigned, unsigned, unsigned, unsigned, unsigned,
                                unsigned, char, const char*, const char*, unsigned long, char);
    friend int ServiceCallback(const char*, unsigned long);

    void AddEntry(const std::string& name, const std::string& folder, DateTime date, int64_t size, uint32_t crc,
                  bool encrypted, int32_t ratio, const std::string& method);
    void RaiseCancel(const std::string& sMsg, bool& bCancel);
    void RaiseOverwritePrompt(const std::string& sFIle, int32_t& eResponse);
    void RaisePasswordRequest(std::string& sPassword, bool& bCancel);
    void RaiseProgress(int32_t lCount, const std::string& sMsg);

    const EntryInfo& At(int32_t lIndex) const;
    EntryInfo& At(int32_t lIndex);

    DCL dcl_;
    std::string zipFile_;
    std::string unzipFolder_;
    std::vector<EntryInfo> entries_;
    std::string lastError_;
    const std::atomic<bool>* cancelFlag_ = nullptr;
    int archiveFd_ = -1;
    PublishedPaths* published_ = nullptr;
};

}  // namespace bf

// The call into the unzip library (the zip reader) and the five routines it
// calls back through while it runs, with the two text routines they share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cUnzip.h"

namespace bf {

// The unzip library's callback signatures.
using DLLPRNT = int(char* buffer, unsigned long size);
using DLLSND = void();
using DLLREPLACE = int(char* filename);
using DLLPASSWORD = int(char* buffer, int size, const char* prompt, const char* entry);
using DLLMESSAGE = void(unsigned long ucsize, unsigned long csize, unsigned cfactor, unsigned month, unsigned day,
                        unsigned year, unsigned hour, unsigned minute, char mark, const char* filename,
                        const char* methbuf, unsigned long crc, char fCrypt);
using DLLSERVICE = int(const char* entry, unsigned long size);

// The callback record, slots in the library's order.
struct USERFUNCTIONS {
    DLLPRNT* print = nullptr;
    DLLSND* sound = nullptr;
    DLLREPLACE* replace = nullptr;
    DLLPASSWORD* password = nullptr;
    DLLMESSAGE* SendApplicationMessage = nullptr;
    DLLSERVICE* ServCallBk = nullptr;
    uint32_t TotalSizeComp = 0;
    uint32_t TotalSize = 0;
    int32_t CompFactor = 0;
    uint32_t NumMembers = 0;
    uint16_t cchComment = 0;
};

// The version record the library fills, 64 bytes.
struct UzpVer2 {
    struct Version {
        uint8_t major, minor, patchlevel, not_used;
    };
    uint32_t structlen;
    uint32_t flag;
    char betalevel[10];
    char date[20];
    char zlib_version_text[10];  // zlib_version in the library; that name is a zlib macro
    Version unzip;
    Version zipinfo;
    Version os2dll;
    Version windll;
};
static_assert(sizeof(UzpVer2) == 64);

// The object whose library call runs on this thread; left in place after the call.
extern thread_local cUnzip* CurrentUnzip;
// True once a password request was refused during the current call on this thread.
extern thread_local bool PasswordRefused;

// Runs the zip reader on the options record with the callbacks below.
// 0 on success, the reader's UnzipStatus otherwise, -1 when it could not run.
int32_t CallUnzipLibrary(cUnzip& unzip, DCL& dcl, int32_t includeCount, const std::vector<std::string>& includeNames,
                         int32_t excludeCount, const std::vector<std::string>& excludeNames);

// Fills the version record when its length field is right.
void UzpVersion2(UzpVer2& version);

// Slot 1: a library message; raises Progress for 2..31,999 bytes. Always 0.
int PrintCallback(char* buffer, unsigned long size);
// Slot 3: a file exists already; the OverwritePrompt reply (100 keeps it).
int ReplaceCallback(char* filename);
// Slot 4: 0 with a password written into the buffer, 1 refused.
int PasswordCallback(char* buffer, int size, const char* prompt, const char* entry);
// Slot 5: one listed entry, added to CurrentUnzip's entry list.
void MessageCallback(unsigned long ucsize, unsigned long csize, unsigned cfactor, unsigned month, unsigned day,
                     unsigned year, unsigned hour, unsigned minute, char mark, const char* filename,
                     const char* methbuf, unsigned long crc, char fCrypt);
// Slot 6: an entry is about to be processed; 1 stops the run.
int ServiceCallback(const char* entry, unsigned long size);

// Turns every "/" after the first character into "\".
void ToBackslashes(std::string& text);

struct SplitName {
    std::string folder;  // "docs\sub" for docs/sub/a.txt; empty at the top
    std::string name;    // "a.txt"; empty for a folder entry
};
SplitName SplitEntryName(const std::string& name);

}  // namespace bf

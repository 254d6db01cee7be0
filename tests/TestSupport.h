// Test helpers: a private HOME, zip archives built with libzip, small file utilities.
#pragma once

#include <QTemporaryDir>

#include <cstdint>
#include <string>
#include <vector>

namespace bf::test {

// Points HOME and the XDG folders at a fresh temporary folder for the
// lifetime of the object, so no test touches the real home.
class IsolatedHome {
public:
    IsolatedHome();
    ~IsolatedHome();
    std::string path() const;

private:
    QTemporaryDir dir_;
};

struct ZipItem {
    std::string name;       // "dir/" for a folder entry
    std::string data;
    int method = 8;         // ZIP_CM_DEFLATE; 0 stores
    std::string password;   // non-empty: encrypted with encryption
    int encryption = 0;     // ZIP_EM_TRAD_PKWARE (1) or ZIP_EM_AES_256 (0x0103); 0 picks AES-256
    int64_t mtime = 0;      // 0 keeps libzip's default (now)
};

// A zip item; a password encrypts it with ZipCrypto.
ZipItem Item(const std::string& name, const std::string& data, int method = 8, const std::string& password = {},
             int64_t mtime = 0);

// Writes a zip archive with libzip. Returns false (and says why on stderr) on failure.
bool MakeZip(const std::string& path, const std::vector<ZipItem>& items);

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& data);
// Every regular file below root, as "relative/path", sorted.
std::vector<std::string> ListFiles(const std::string& root);
// Folder holding the checked-in peer archives (../shared/peer-archives), or empty when absent.
std::string PeerArchiveDir();

}  // namespace bf::test

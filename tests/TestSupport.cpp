/*
 * Builds test fixtures. IsolatedHome points HOME and four XDG variables at a temporary folder it
 * owns, and MakeZip turns ZipItem lists, usually made with Item, into archives through libzip.
 * Small helpers read, write and list files and find the peer archive folder. The environment
 * changes IsolatedHome makes stay in force after it is destroyed; only the folder goes away, with
 * the QTemporaryDir.
 */
#include "TestSupport.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace bf::test {

namespace {
const char* const kVars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
}

IsolatedHome::IsolatedHome()
{
    const std::string root = dir_.path().toStdString();
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/.config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root + "/.local/state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/.local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root + "/.cache").c_str(), 1);
    // Only the config and state folders are created up front; the data and cache paths are set but
    // left for whoever writes there to create.
    fs::create_directories(root + "/.config");
    fs::create_directories(root + "/.local/state");
    (void)kVars;
}

IsolatedHome::~IsolatedHome() = default;

std::string IsolatedHome::path() const { return dir_.path().toStdString(); }

ZipItem Item(const std::string& name, const std::string& data, int method, const std::string& password, int64_t mtime)
{
    ZipItem item;
    item.name = name;
    item.data = data;
    item.method = method;
    item.password = password;
    // Any password sets encryption to 1 (traditional PKWARE). A caller wanting AES sets encryption
    // on the returned item, and MakeZip turns 0 into AES-256.
    item.encryption = password.empty() ? 0 : 1;
    item.mtime = mtime;
    return item;
}

bool MakeZip(const std::string& path, const std::vector<ZipItem>& items)
{
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) {
        std::fprintf(stderr, "MakeZip: cannot create %s (%d)\n", path.c_str(), err);
        return false;
    }
    for (const ZipItem& item : items) {
        zip_int64_t idx;
        if (!item.name.empty() && item.name.back() == '/') {
            idx = zip_dir_add(za, item.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // With freep 0, libzip only borrows item.data and reads it at zip_close, so the items
            // must stay alive until then, as the const reference parameter ensures.
            zip_source_t* src = zip_source_buffer(za, item.data.data(), item.data.size(), 0);
            // ZIP_FL_OVERWRITE makes a repeated name replace the earlier entry instead of failing.
            idx = src ? zip_file_add(za, item.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
            // A source that zip_file_add rejected is still ours to free.
            if (idx < 0 && src)
                zip_source_free(src);
            if (idx >= 0)
                zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), item.method, 0);
            if (idx >= 0 && !item.password.empty())
                zip_file_set_encryption(za, static_cast<zip_uint64_t>(idx),
                                        static_cast<zip_uint16_t>(item.encryption ? item.encryption : ZIP_EM_AES_256),
                                        item.password.c_str());
        }
        // Any failed entry abandons the whole archive; zip_discard leaves no file written.
        if (idx < 0) {
            std::fprintf(stderr, "MakeZip: cannot add %s: %s\n", item.name.c_str(), zip_strerror(za));
            zip_discard(za);
            return false;
        }
        if (item.mtime)
            zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), static_cast<time_t>(item.mtime), 0);
    }
    // Entries are compressed, encrypted and written only here. On failure the handle stays open,
    // so it is discarded.
    if (zip_close(za) != 0) {
        std::fprintf(stderr, "MakeZip: cannot write %s: %s\n", path.c_str(), zip_strerror(za));
        zip_discard(za);
        return false;
    }
    return true;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return static_cast<bool>(out);
}

std::vector<std::string> ListFiles(const std::string& root)
{
    std::vector<std::string> files;
    std::error_code ec;
    // The first iteration error ends the walk, and what was collected so far is returned; symlinks
    // are listed as well as regular files.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) || it->is_symlink(ec))
            files.push_back(fs::relative(it->path(), root, ec).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string PeerArchiveDir()
{
    const char* env = std::getenv("BRACKENFOLD_PEER_ARCHIVES");
    if (env && fs::is_directory(env))
        return env;
    // Without a usable environment override, two folders under the compiled-in source folder are
    // tried in turn, and the first one found is returned in canonical form.
    for (const char* candidate : {BRACKENFOLD_SOURCE_DIR "/../shared/peer-archives", BRACKENFOLD_SOURCE_DIR "/tests/peer-archives"}) {
        if (fs::is_directory(candidate))
            return fs::canonical(candidate).string();
    }
    return {};
}

}  // namespace bf::test

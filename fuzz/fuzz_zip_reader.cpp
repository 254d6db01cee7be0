// Fuzzes the zip reader: opening and listing an archive, then extracting it
// into a temporary folder, after which nothing may exist outside that folder,
// no staging folder may be left and no symbolic link may have been made.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ZipReader.h"

namespace fs = std::filesystem;

namespace {

// Extraction is skipped above this declared total, so a run stays quick;
// data longer than declared is refused by the reader itself.
constexpr uint64_t kMaxDeclared = 8 << 20;

std::string g_root;    // three folders above the destination catch climbs
std::string g_parent;  // the destination's parent: holds only the destination

void Check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "fuzz_zip_reader: %s\n", what);
        std::abort();
    }
}

struct Callbacks : bf::ReaderCallbacks {
    uint64_t declared = 0;
    size_t entries = 0;
    bool givePassword = false;
    void Listed(const bf::ReaderEntry& e) override
    {
        ++entries;
        declared = e.size > UINT64_MAX - declared ? UINT64_MAX : declared + e.size;
    }
    bool Password(const std::string&, std::string& password) override
    {
        password = "password";
        return givePassword;
    }
    int Replace(const std::string&) override { return entries % 2 ? 100 : 102; }
};

// Everything below the root must be the three folders, the destination, or
// inside it; nothing may be a link or a staging folder.
void CheckTree(const std::string& destination)
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(g_root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string path = it->path().string();
        struct stat st {};
        Check(::lstat(path.c_str(), &st) == 0, "cannot look at the tree");
        Check(!S_ISLNK(st.st_mode), "a symbolic link was made");
        Check(!it->path().filename().string().starts_with(bf::kStagingPrefix), "a staging folder was left");
        const bool allowed = path == g_root + "/a" || path == g_root + "/a/b" || path == g_parent || path == destination ||
                             path.starts_with(destination + "/");
        Check(allowed, "something was written outside the destination");
    }
    Check(!ec, "cannot walk the tree");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char templ[] = "/tmp/brackenfold-fuzz-XXXXXX";
    Check(::mkdtemp(templ) != nullptr, "cannot make a temporary folder");
    g_root = templ;
    g_parent = g_root + "/a/b/c";
    fs::create_directories(g_parent);
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_root, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = ::memfd_create("archive", MFD_CLOEXEC);
    Check(fd >= 0, "memfd_create failed");
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        Check(n > 0, "cannot write the archive");
        done += static_cast<size_t>(n);
    }

    Callbacks callbacks;
    callbacks.givePassword = size % 5 == 0;
    bf::ReaderOptions options;
    options.archiveFd = fd;
    options.list = true;
    const bf::ReaderResult listed = bf::RunZipReader(options, callbacks);
    Check(listed.ok() || !listed.reason.empty(), "a failure without a reason");

    if (listed.ok() && callbacks.declared <= kMaxDeclared && callbacks.entries <= 4096) {
        const std::string destination = g_parent + "/out";
        if (size % 3 == 0) {
            // An existing destination: files are published one by one.
            fs::create_directories(destination + "/sub");
            FILE* f = std::fopen((destination + "/existing").c_str(), "w");
            if (f)
                std::fclose(f);
        }
        options.list = false;
        options.destination = destination;
        options.useFolderNames = size % 2 == 0;
        options.overwrite = size % 4 == 1;
        options.threads = 1 + size % 2;
        const bf::ReaderResult extracted = bf::RunZipReader(options, callbacks);
        Check(extracted.ok() || !extracted.reason.empty(), "a failure without a reason");
        CheckTree(destination);
        std::error_code ec;
        fs::remove_all(destination, ec);
        Check(!ec, "cannot clean the destination");
    }
    ::close(fd);
    return 0;
}

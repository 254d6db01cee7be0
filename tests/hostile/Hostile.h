// Tools for the hostile-archive tests: zip bytes written by hand where no
// writer makes the fault, public archivers run as processes, a snapshot of a
// whole folder tree, and small tmpfs mounts for the full and read-only disks.
#pragma once

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <sys/mount.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ZipReader.h"

namespace bf::hostile {

namespace fs = std::filesystem;

inline uint32_t Crc32(const std::string& data)
{
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// One entry of a hand-written archive. `stored` is the bytes as they sit in
// the archive (already compressed for method 8); crc and size describe the
// uncompressed data and may lie.
struct RawEntry {
    std::string name;
    std::string stored;
    uint16_t method = 0;
    uint16_t flags = 0;        // 0x800: the name is UTF-8 (else readers take it as CP437)
    uint32_t crc = 0;
    uint32_t size = 0;
    uint32_t unixMode = 0;     // 0: no Unix attributes
    int shareLocalOf = -1;     // point at that entry's local header instead of writing one
};

inline RawEntry Stored(std::string name, std::string data)
{
    RawEntry e;
    e.name = std::move(name);
    e.crc = Crc32(data);
    e.size = static_cast<uint32_t>(data.size());
    e.stored = std::move(data);
    return e;
}

namespace detail {
inline void Put16(std::string& s, uint32_t v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& s, uint32_t v)
{
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}
}  // namespace detail

// A classic (not zip64) archive: local headers with data, central directory,
// end record.
inline std::string RawZip(const std::vector<RawEntry>& entries)
{
    using detail::Put16;
    using detail::Put32;
    auto common = [](std::string& s, const RawEntry& e) {
        Put16(s, 20);  // version needed
        Put16(s, e.flags);
        Put16(s, e.method);
        Put16(s, 0);        // time
        Put16(s, 0x5821);   // date: 2024-01-01
        Put32(s, e.crc);
        Put32(s, static_cast<uint32_t>(e.stored.size()));
        Put32(s, e.size);
        Put16(s, static_cast<uint32_t>(e.name.size()));
        Put16(s, 0);  // extra
    };
    std::string zip;
    std::vector<uint32_t> offsets;
    for (const RawEntry& e : entries) {
        if (e.shareLocalOf >= 0) {
            offsets.push_back(offsets.at(static_cast<size_t>(e.shareLocalOf)));
            continue;
        }
        offsets.push_back(static_cast<uint32_t>(zip.size()));
        Put32(zip, 0x04034b50);
        common(zip, e);
        zip += e.name;
        zip += e.stored;
    }
    const auto directoryAt = static_cast<uint32_t>(zip.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const RawEntry& e = entries[i];
        Put32(zip, 0x02014b50);
        Put16(zip, e.unixMode ? (3u << 8 | 20u) : 20u);  // made by
        common(zip, e);
        Put16(zip, 0);  // comment
        Put16(zip, 0);  // disk
        Put16(zip, 0);  // internal attributes
        Put32(zip, e.unixMode << 16);
        Put32(zip, offsets[i]);
        zip += e.name;
    }
    const auto directorySize = static_cast<uint32_t>(zip.size() - directoryAt);
    Put32(zip, 0x06054b50);
    Put16(zip, 0);
    Put16(zip, 0);
    Put16(zip, static_cast<uint32_t>(entries.size()));
    Put16(zip, static_cast<uint32_t>(entries.size()));
    Put32(zip, directorySize);
    Put32(zip, directoryAt);
    Put16(zip, 0);
    return zip;
}

// A deflate stream of `mib` MiB of zeros, about 1 KB per MiB: one compressed
// MiB ending in a full flush decodes the same wherever it stands, so it is
// repeated. Sizes stay below 4 GiB (no zip64 needed).
inline RawEntry ZeroBomb(std::string name, uint32_t mib)
{
    const std::string zeros(1 << 20, '\0');
    z_stream z {};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string chunk(8192, '\0'), tail(64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    deflate(&z, Z_FULL_FLUSH);
    chunk.resize(chunk.size() - z.avail_out);
    z.next_out = reinterpret_cast<Bytef*>(tail.data());
    z.avail_out = static_cast<uInt>(tail.size());
    deflate(&z, Z_FINISH);
    tail.resize(tail.size() - z.avail_out);
    deflateEnd(&z);

    RawEntry e;
    e.name = std::move(name);
    e.method = 8;
    e.stored.reserve(chunk.size() * mib + tail.size());
    const uLong chunkCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    uLong crc = 0;
    for (uint32_t i = 0; i < mib; ++i) {
        e.stored += chunk;
        crc = crc32_combine(crc, chunkCrc, static_cast<z_off_t>(zeros.size()));
    }
    e.stored += tail;
    e.crc = static_cast<uint32_t>(crc);
    e.size = static_cast<uint32_t>(uint64_t(mib) << 20);
    return e;
}

// Runs a public tool; an empty result means it worked, "skip:" that the tool
// is not installed.
inline QString RunTool(const QString& program, const QStringList& args, const std::string& cwd)
{
    const QString exe = QStandardPaths::findExecutable(program);
    if (exe.isEmpty())
        return "skip:" + program + " not installed";
    QProcess p;
    p.setWorkingDirectory(QString::fromStdString(cwd));
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(exe, args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return program + " failed: " + QString::fromLocal8Bit(p.readAll());
    return {};
}

// Everything below root, links not followed: relative path -> what it is.
using Tree = std::map<std::string, std::string>;
inline Tree Snapshot(const std::string& root)
{
    Tree tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        std::string what;
        if (S_ISDIR(st.st_mode))
            what = "folder";
        else if (S_ISLNK(st.st_mode))
            what = "link to " + fs::read_symlink(it->path(), ec).string();
        else
            what = "file " + std::to_string(st.st_size) + " " + std::to_string(st.st_ino) + " " +
                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        tree[fs::relative(it->path(), root).string()] = what;
    }
    return tree;
}

// What changed between two snapshots outside `allowed` (a relative path
// whose whole subtree may change), one line per difference.
inline QStringList ChangedOutside(const Tree& before, const Tree& after, const std::string& allowed)
{
    auto inside = [&](const std::string& path) {
        return !allowed.empty() && (path == allowed || path.starts_with(allowed + "/"));
    };
    QStringList changes;
    for (const auto& [path, what] : before) {
        if (inside(path))
            continue;
        auto it = after.find(path);
        if (it == after.end())
            changes << QString::fromStdString("removed " + path);
        else if (it->second != what)
            changes << QString::fromStdString("changed " + path);
    }
    for (const auto& [path, what] : after) {
        if (!inside(path) && !before.count(path))
            changes << QString::fromStdString("added " + path);
    }
    return changes;
}

// Paths below root with a part that is a staging folder.
inline QStringList StagingLeft(const std::string& root)
{
    QStringList left;
    for (const auto& [path, what] : Snapshot(root)) {
        if (fs::path(path).filename().string().starts_with(kStagingPrefix))
            left << QString::fromStdString(path);
    }
    return left;
}

// A small tmpfs for one test; mounting needs root, so callers skip without it.
class Tmpfs {
public:
    Tmpfs(const std::string& path, const std::string& options) : path_(path)
    {
        std::error_code ec;
        fs::create_directories(path, ec);
        mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~Tmpfs() { Unmount(); }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    bool mounted() const { return mounted_; }
    bool MakeReadOnly() { return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
    void Unmount()
    {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

private:
    std::string path_;
    bool mounted_ = false;
};

// True when the text holds a control character: a line that does would
// break the one-line-per-change output.
inline bool HasControlCharacter(const std::string& text)
{
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return true;
    }
    return false;
}

}  // namespace bf::hostile

// The zip reader engine against real archives in real folders: round trips,
// options, hostile names, refused archives, full and read-only disks,
// cancelling, and the clean-up of staging folders left by killed runs.
#include "PublishedPaths.h"
#include "TestSupport.h"
#include "ZipReader.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <zip.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>

namespace fs = std::filesystem;
using bf::UnzipStatus;
using Strings = std::vector<std::string>;

Q_DECLARE_METATYPE(UnzipStatus)
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(Strings)
Q_DECLARE_METATYPE(std::vector<int>)

namespace {

struct Recorder : bf::ReaderCallbacks {
    Strings messages, replaceAsked, passwordAsked, serviced;
    std::vector<bf::ReaderEntry> listed;
    std::vector<int> replies;  // taken in order; 100 once used up
    std::optional<std::string> password;
    int stopAtService = -1;
    std::atomic<bool>* cancelOnMessage = nullptr;
    std::function<void()> onFirstMessage;
    uint64_t done = 0, total = 0;

    void Message(const std::string& text) override
    {
        messages.push_back(text);
        if (onFirstMessage && messages.size() == 1)
            onFirstMessage();
        if (cancelOnMessage)
            cancelOnMessage->store(true);
    }
    int Replace(const std::string& name) override
    {
        replaceAsked.push_back(name);
        return replaceAsked.size() <= replies.size() ? replies[replaceAsked.size() - 1] : 100;
    }
    bool Password(const std::string& entry, std::string& pw) override
    {
        passwordAsked.push_back(entry);
        if (password)
            pw = *password;
        return password.has_value();
    }
    void Listed(const bf::ReaderEntry& entry) override { listed.push_back(entry); }
    bool Service(const std::string& entry, uint64_t) override
    {
        serviced.push_back(entry);
        return static_cast<int>(serviced.size()) - 1 == stopAtService;
    }
    void Progress(uint64_t d, uint64_t t) override
    {
        QVERIFY(d >= done);
        done = d;
        total = t;
    }
};

bf::test::ZipItem Item(std::string name, std::string data = {}, int method = ZIP_CM_DEFLATE, int64_t mtime = 0)
{
    bf::test::ZipItem item;
    item.name = std::move(name);
    item.data = std::move(data);
    item.method = method;
    item.mtime = mtime;
    return item;
}

bf::test::ZipItem Encrypted(std::string name, std::string data, std::string password, int encryption)
{
    bf::test::ZipItem item = Item(std::move(name), std::move(data), ZIP_CM_STORE);
    item.password = std::move(password);
    item.encryption = encryption;
    return item;
}

std::string Peer(const char* name)
{
    const std::string dir = bf::test::PeerArchiveDir();
    return dir.empty() ? std::string() : dir + "/" + name;
}

std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i)
        data[i] = i % 4096 < 2048 ? static_cast<char>(gen()) : static_cast<char>('a' + i % 7);
    return data;
}

// Noise in 2 KiB pieces, each followed by a repeat of one of the last few:
// compressible, and every repeat is of recent fresh data, the way code and
// media data behave (a second thread decoding from the middle can settle).
std::string FreshRepeats(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string data;
    data.reserve(n + 4096);
    std::vector<size_t> recent;
    while (data.size() < n) {
        recent.push_back(data.size());
        if (recent.size() > 8)
            recent.erase(recent.begin());
        for (int i = 0; i < 2048; ++i)
            data += static_cast<char>(gen());
        data += data.substr(recent[gen() % recent.size()], 2048);
    }
    data.resize(n);
    return data;
}

// Archives whose entries carry Unix modes, e.g. symbolic links.
struct ModeItem {
    std::string name;
    std::string data;
    mode_t mode;
};
bool MakeZipWithModes(const std::string& path, const std::vector<ModeItem>& items)
{
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za)
        return false;
    for (const ModeItem& item : items) {
        zip_source_t* src = zip_source_buffer(za, item.data.data(), item.data.size(), 0);
        const zip_int64_t idx = zip_file_add(za, item.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0 || zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                                        static_cast<zip_uint32_t>(item.mode) << 16) != 0) {
            zip_discard(za);
            return false;
        }
    }
    return zip_close(za) == 0;
}

void Put16(std::string& s, uint32_t v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, uint32_t v)
{
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

// The overlapping-entries bomb: one stored stream, and `copies` central
// directory entries that all point at it.
std::string OverlapBomb(int copies, size_t size)
{
    const std::string data(size, 'A');
    const auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(size)));
    auto header = [&](std::string& s, uint32_t signature, const std::string& name, bool central) {
        Put32(s, signature);
        if (central)
            Put16(s, 20);  // made by
        Put16(s, 20);      // needed
        Put16(s, 0);       // flags
        Put16(s, 0);       // stored
        Put16(s, 0);       // time
        Put16(s, 0x21);    // date
        Put32(s, crc);
        Put32(s, static_cast<uint32_t>(size));
        Put32(s, static_cast<uint32_t>(size));
        Put16(s, static_cast<uint32_t>(name.size()));
        Put16(s, 0);  // extra
        if (central) {
            Put16(s, 0);  // comment
            Put16(s, 0);  // disk
            Put16(s, 0);  // internal attributes
            Put32(s, 0);  // external attributes
            Put32(s, 0);  // local header offset: all the same
        }
        s += name;
    };
    std::string zip;
    header(zip, 0x04034b50, "a", false);
    zip += data;
    const auto directoryAt = static_cast<uint32_t>(zip.size());
    for (int i = 0; i < copies; ++i)
        header(zip, 0x02014b50, "copy" + std::to_string(i), true);
    const auto directorySize = static_cast<uint32_t>(zip.size() - directoryAt);
    Put32(zip, 0x06054b50);
    Put16(zip, 0);
    Put16(zip, 0);
    Put16(zip, static_cast<uint32_t>(copies));
    Put16(zip, static_cast<uint32_t>(copies));
    Put32(zip, directorySize);
    Put32(zip, directoryAt);
    Put16(zip, 0);
    return zip;
}

// Names of everything below root whose name starts with the staging prefix.
Strings StagingLeft(const std::string& root)
{
    Strings left;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().starts_with(bf::kStagingPrefix))
            left.push_back(it->path().string());
    }
    return left;
}

// A small tmpfs, mounted for one test; needs root, else the test skips.
class Tmpfs {
public:
    Tmpfs(const std::string& path, const std::string& options) : path_(path)
    {
        fs::create_directories(path);
        mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~Tmpfs()
    {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    bool MakeReadOnly() { return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

private:
    std::string path_;
    bool mounted_ = false;
};

}  // namespace

class TestZipReader : public QObject {
    Q_OBJECT

private:
    QTemporaryDir tmp_;
    std::string root_;  // fresh per test function
    std::string dest_;

    std::string Path(const std::string& name) const { return root_ + "/" + name; }

    bf::ReaderResult Extract(const std::string& archive, Recorder& rec, const std::function<void(bf::ReaderOptions&)>& tweak = {})
    {
        bf::ReaderOptions o;
        o.archive = archive;
        o.destination = dest_;
        o.useFolderNames = true;
        if (tweak)
            tweak(o);
        return bf::RunZipReader(o, rec);
    }

    // A refused or failed run leaves the destination as it was and no
    // staging folder anywhere.
    void VerifyNothingLeft(const Strings& destBefore = {})
    {
        if (destBefore.empty())
            QVERIFY2(!fs::exists(dest_), dest_.c_str());
        else
            QCOMPARE(bf::test::ListFiles(dest_), destBefore);
        QCOMPARE(StagingLeft(root_), Strings{});
    }

private slots:
    void init()
    {
        static int counter = 0;
        root_ = tmp_.path().toStdString() + "/t" + std::to_string(++counter);
        fs::create_directories(root_);
        dest_ = root_ + "/out";
    }

    void roundTrip_data()
    {
        QTest::addColumn<int>("method");
        QTest::addColumn<unsigned>("threads");
        QTest::newRow("stored, one thread") << int(ZIP_CM_STORE) << 1u;
        QTest::newRow("deflated, one thread") << int(ZIP_CM_DEFLATE) << 1u;
        QTest::newRow("bzip2, one thread") << int(ZIP_CM_BZIP2) << 1u;
        QTest::newRow("deflated, four threads") << int(ZIP_CM_DEFLATE) << 4u;
    }
    void roundTrip()
    {
        QFETCH(int, method);
        QFETCH(unsigned, threads);
        const int64_t mtime = 1700000000;
        std::vector<bf::test::ZipItem> items;
        for (int i = 0; i < 12; ++i)
            items.push_back(Item("dir" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".bin",
                                 RandomBytes(size_t(1) << (8 + i), static_cast<unsigned>(i)), method, mtime + 2 * i));
        items.push_back(Item("empty.txt", "", method, mtime));
        QVERIFY(bf::test::MakeZip(Path("a.zip"), items));

        Recorder rec;
        bf::PublishedPaths published;
        const auto r = Extract(Path("a.zip"), rec, [&](bf::ReaderOptions& o) {
            o.threads = threads;
            o.published = &published;
        });
        QVERIFY2(r.ok(), r.reason.c_str());
        for (const auto& item : items) {
            const std::string path = dest_ + "/" + item.name;
            QVERIFY2(bf::test::ReadFile(path) == item.data, path.c_str());
            struct stat st {};
            QCOMPARE(::stat(path.c_str(), &st), 0);
            QCOMPARE(int64_t(st.st_mtime), item.mtime);
        }
        QCOMPARE(bf::test::ListFiles(dest_).size(), items.size());
        QCOMPARE(rec.serviced.size(), items.size());
        // One message per file, in entry order, whatever the threads did.
        QCOMPARE(rec.messages.size(), items.size());
        for (size_t i = 0; i < items.size(); ++i)
            QVERIFY2(rec.messages[i].ends_with(dest_ + "/" + items[i].name), rec.messages[i].c_str());
        QCOMPARE(rec.done, rec.total);
        QVERIFY(published.Consume(dest_));  // the new folder appeared with one rename
        QCOMPARE(StagingLeft(root_), Strings{});
    }

    void selection_data()
    {
        QTest::addColumn<bool>("useFolderNames");
        QTest::addColumn<Strings>("include");
        QTest::addColumn<Strings>("exclude");
        QTest::addColumn<UnzipStatus>("status");
        QTest::addColumn<Strings>("files");
        QTest::newRow("folders kept") << true << Strings{} << Strings{} << UnzipStatus::Ok
                                      << Strings{"c.txt", "docs/a.txt", "docs/empty", "docs/sub/b.txt"};
        QTest::newRow("folders dropped") << false << Strings{} << Strings{} << UnzipStatus::Ok << Strings{"a.txt", "b.txt", "c.txt"};
        QTest::newRow("include list") << true << Strings{"docs/sub/b.txt", "c.txt"} << Strings{} << UnzipStatus::Ok
                                      << Strings{"c.txt", "docs/sub/b.txt"};
        QTest::newRow("include with backslashes") << false << Strings{"docs\\sub\\b.txt"} << Strings{} << UnzipStatus::Ok
                                                  << Strings{"b.txt"};
        QTest::newRow("exclude list") << true << Strings{} << Strings{"docs/a.txt"} << UnzipStatus::Ok
                                      << Strings{"c.txt", "docs/empty", "docs/sub/b.txt"};
        QTest::newRow("include names a missing entry") << true << Strings{"c.txt", "nope.txt"} << Strings{} << UnzipStatus::NotFound
                                                       << Strings{};
    }
    void selection()
    {
        QFETCH(bool, useFolderNames);
        QFETCH(Strings, include);
        QFETCH(Strings, exclude);
        QFETCH(UnzipStatus, status);
        QFETCH(Strings, files);
        QVERIFY(bf::test::MakeZip(Path("a.zip"), {Item("docs/"), Item("docs/empty/"), Item("docs/a.txt", "A"),
                                                  Item("docs/sub/b.txt", "B"), Item("c.txt", "C")}));
        Recorder rec;
        const auto r = Extract(Path("a.zip"), rec, [&](bf::ReaderOptions& o) {
            o.useFolderNames = useFolderNames;
            o.include = include;
            o.exclude = exclude;
        });
        QCOMPARE(r.status, status);
        if (status != UnzipStatus::Ok) {
            QVERIFY(r.reason.find("nope.txt") != std::string::npos);
            VerifyNothingLeft();
            return;
        }
        Strings found = bf::test::ListFiles(dest_);
        if (fs::is_directory(dest_ + "/docs/empty"))
            found.push_back("docs/empty");
        std::sort(found.begin(), found.end());
        QCOMPARE(found, files);
    }

    void existingFiles_data()
    {
        QTest::addColumn<bool>("overwrite");
        QTest::addColumn<std::vector<int>>("replies");
        QTest::addColumn<QString>("expectA");
        QTest::addColumn<QString>("expectB");
        QTest::addColumn<int>("asked");
        QTest::newRow("overwrite replaces without asking") << true << std::vector<int>{} << "new a" << "new b" << 0;
        QTest::newRow("no reply keeps (100)") << false << std::vector<int>{} << "old a" << "old b" << 2;
        QTest::newRow("102 replaces this one") << false << std::vector<int>{102, 100} << "new a" << "old b" << 2;
        QTest::newRow("103 replaces all later") << false << std::vector<int>{103} << "new a" << "new b" << 1;
        QTest::newRow("104 keeps all later") << false << std::vector<int>{104} << "old a" << "old b" << 1;
    }
    void existingFiles()
    {
        QFETCH(bool, overwrite);
        QFETCH(std::vector<int>, replies);
        QFETCH(QString, expectA);
        QFETCH(QString, expectB);
        QFETCH(int, asked);
        QVERIFY(bf::test::MakeZip(Path("a.zip"), {Item("a.txt", "new a"), Item("sub/b.txt", "new b"), Item("sub/deeper/c.txt", "new c")}));
        fs::create_directories(dest_ + "/sub");
        QVERIFY(bf::test::WriteFile(dest_ + "/a.txt", "old a"));
        QVERIFY(bf::test::WriteFile(dest_ + "/sub/b.txt", "old b"));
        // A second link to the old file shows whether it was replaced by
        // rename (the link keeps the old text) or rewritten in place.
        QCOMPARE(::link((dest_ + "/a.txt").c_str(), Path("a-link").c_str()), 0);

        Recorder rec;
        rec.replies = replies;
        bf::PublishedPaths published;
        const auto r = Extract(Path("a.zip"), rec, [&](bf::ReaderOptions& o) {
            o.overwrite = overwrite;
            o.published = &published;
        });
        QVERIFY2(r.ok(), r.reason.c_str());
        QCOMPARE(QString::fromStdString(bf::test::ReadFile(dest_ + "/a.txt")), expectA);
        QCOMPARE(QString::fromStdString(bf::test::ReadFile(dest_ + "/sub/b.txt")), expectB);
        QCOMPARE(bf::test::ReadFile(dest_ + "/sub/deeper/c.txt"), std::string("new c"));
        QCOMPARE(bf::test::ReadFile(Path("a-link")), std::string("old a"));
        QCOMPARE(int(rec.replaceAsked.size()), asked);
        if (asked)
            QCOMPARE(rec.replaceAsked[0], dest_ + "/a.txt");
        QVERIFY(published.Consume(dest_ + "/sub/deeper"));  // a new folder moves in whole
        QCOMPARE(StagingLeft(root_), Strings{});
    }

    // A large deflated entry is shared between two workers; the files are the
    // same as one worker writes, and damage in the shared part is refused.
    void largeEntryOnTwoThreads_data()
    {
        QTest::addColumn<bool>("damaged");
        QTest::newRow("sound") << false;
        QTest::newRow("damaged in its later part") << true;
    }
    void largeEntryOnTwoThreads()
    {
        QFETCH(bool, damaged);
        const std::string big = FreshRepeats(size_t(24) << 20, 11);
        QVERIFY(bf::test::MakeZip(Path("a.zip"), {Item("small.txt", "small"), Item("big.bin", big), Item("last.txt", "last")}));
        if (damaged) {
            std::string zip = bf::test::ReadFile(Path("a.zip"));
            zip[zip.size() * 4 / 5] ^= 0x5A;
            QVERIFY(bf::test::WriteFile(Path("a.zip"), zip));
        }
        Recorder rec;
        const auto r = Extract(Path("a.zip"), rec, [](bf::ReaderOptions& o) { o.threads = 2; });
        if (damaged) {
            QCOMPARE(r.status, UnzipStatus::Damaged);
            QVERIFY2(r.reason.find("'big.bin'") != std::string::npos, r.reason.c_str());
            VerifyNothingLeft();
            return;
        }
        QVERIFY2(r.ok(), r.reason.c_str());
        QVERIFY(bf::test::ReadFile(dest_ + "/big.bin") == big);
        QCOMPARE(bf::test::ReadFile(dest_ + "/last.txt"), std::string("last"));
        QCOMPARE(bf::test::ListFiles(dest_), (Strings{"big.bin", "last.txt", "small.txt"}));
        QCOMPARE(rec.done, rec.total);
        QCOMPARE(StagingLeft(root_), Strings{});
    }

    void fileAppearsDuringExtraction()
    {
        QVERIFY(bf::test::MakeZip(Path("a.zip"), {Item("a.txt", "ours")}));
        fs::create_directories(dest_);
        Recorder rec;
        rec.onFirstMessage = [&] { QVERIFY(bf::test::WriteFile(dest_ + "/a.txt", "theirs")); };
        const auto r = Extract(Path("a.zip"), rec);
        QVERIFY2(r.ok(), r.reason.c_str());
        QCOMPARE(bf::test::ReadFile(dest_ + "/a.txt"), std::string("theirs"));
        QCOMPARE(rec.replaceAsked, Strings{dest_ + "/a.txt"});
    }

    void collidingEntries_data()
    {
        QTest::addColumn<bool>("overwrite");
        QTest::addColumn<int>("reply");
        QTest::addColumn<QString>("expect");
        QTest::newRow("first kept (100)") << false << 100 << "from x";
        QTest::newRow("second replaces (102)") << false << 102 << "from y";
        QTest::newRow("overwrite: last wins") << true << 0 << "from y";
    }
    void collidingEntries()
    {
        QFETCH(bool, overwrite);
        QFETCH(int, reply);
        QFETCH(QString, expect);
        QVERIFY(bf::test::MakeZip(Path("a.zip"), {Item("x/a.txt", "from x"), Item("y/a.txt", "from y")}));
        Recorder rec;
        rec.replies = {reply};
        const auto r = Extract(Path("a.zip"), rec, [&](bf::ReaderOptions& o) {
            o.useFolderNames = false;
            o.overwrite = overwrite;
        });
        QVERIFY2(r.ok(), r.reason.c_str());
        QCOMPARE(bf::test::ListFiles(dest_), Strings{"a.txt"});
        QCOMPARE(QString::fromStdString(bf::test::ReadFile(dest_ + "/a.txt")), expect);
        QCOMPARE(rec.replaceAsked.size(), overwrite ? 0u : 1u);
    }

    void hostileNames_data()
    {
        QTest::addColumn<std::string>("name");  // stored name; empty: the peer archive in `peer`
        QTest::addColumn<QString>("peer");
        QTest::addColumn<Strings>("files");  // what lands below the destination
        QTest::newRow("absolute") << std::string("/etc/brackenfold-evil") << "" << Strings{"etc/brackenfold-evil"};
        QTest::newRow("climbing") << std::string("../../evil.txt") << "" << Strings{"evil.txt"};
        QTest::newRow("climbing in the middle") << std::string("a/../../b/evil.txt") << "" << Strings{"a/b/evil.txt"};
        QTest::newRow("backslashes") << std::string("..\\..\\win\\evil.txt") << "" << Strings{"win/evil.txt"};
        QTest::newRow("dots and empty parts") << std::string("./a//./b.txt") << "" << Strings{"a/b.txt"};
        QTest::newRow("control characters") << std::string("new\nline\t\x7f.txt") << "" << Strings{"new_line__.txt"};
        QTest::newRow("only climbs") << std::string("../..") << "" << Strings{};
        std::string deep;
        for (int i = 0; i < 100; ++i)
            deep += "d/";
        QTest::newRow("100 folders deep") << deep + "f.txt" << "" << Strings{deep + "f.txt"};
        QTest::newRow("empty name (peer)") << std::string() << "lz-filename-empty.zip" << Strings{};
        QTest::newRow("zip slip (peer)") << std::string() << "zipslip-zip-slip.zip" << Strings{"good.txt", "tmp/evil.txt"};
        QTest::newRow("zip slip, backslashes (peer)") << std::string() << "zipslip-zip-slip-win.zip"
                                                      << Strings{"Temp/evil.txt", "good.txt"};
    }
    void hostileNames()
    {
        QFETCH(std::string, name);
        QFETCH(QString, peer);
        QFETCH(Strings, files);
        std::string archive = Path("a.zip");
        if (peer.isEmpty())
            QVERIFY(bf::test::MakeZip(archive, {Item(name, "evil")}));
        else if ((archive = Peer(peer.toUtf8().constData())).empty())
            QSKIP("peer archives not found");
        Recorder rec;
        const auto r = Extract(archive, rec);
        QVERIFY2(r.ok(), r.reason.c_str());
        Strings expected;
        for (const std::string& f : files)
            expected.push_back("out/" + f);
        Strings all = bf::test::ListFiles(root_);  // everything written anywhere below the test folder
        all.erase(std::remove(all.begin(), all.end(), "a.zip"), all.end());
        QCOMPARE(all, expected);
        QVERIFY(!fs::exists("/etc/brackenfold-evil"));
    }

    void symbolicLinks_data()
    {
        QTest::addColumn<bool>("useFolderNames");
        QTest::addColumn<UnzipStatus>("status");
        QTest::addColumn<Strings>("files");
        QTest::newRow("folders kept: the entry through the link is refused") << true << UnzipStatus::Damaged << Strings{};
        QTest::newRow("folders dropped: both are plain files") << false << UnzipStatus::Ok << Strings{"evil.txt", "link"};
    }
    void symbolicLinks()
    {
        QFETCH(bool, useFolderNames);
        QFETCH(UnzipStatus, status);
        QFETCH(Strings, files);
        const std::string outside = Path("outside");
        fs::create_directories(outside);
        QVERIFY(MakeZipWithModes(Path("a.zip"), {{"link", outside, S_IFLNK | 0777}, {"link/evil.txt", "evil", S_IFREG | 0644}}));
        Recorder rec;
        const auto r = Extract(Path("a.zip"), rec, [&](bf::ReaderOptions& o) { o.useFolderNames = useFolderNames; });
        QCOMPARE(r.status, status);
        QVERIFY(fs::is_empty(outside));
        if (status != UnzipStatus::Ok) {
            VerifyNothingLeft();
            return;
        }
        QCOMPARE(bf::test::ListFiles(dest_), files);
        QVERIFY(!fs::is_symlink(dest_ + "/link"));
        QCOMPARE(bf::test::ReadFile(dest_ + "/link"), outside);
    }

    void linksInTheDestination_data()
    {
        QTest::addColumn<QString>("link");  // made in the destination's place
        QTest::addColumn<QString>("entry");
        QTest::newRow("a folder in the destination is a link") << "out/sub" << "sub/evil.txt";
        QTest::newRow("the destination is a link") << "out" << "evil.txt";
    }
    void linksInTheDestination()
    {
        QFETCH(QString, link);
        QFETCH(QString, entry);
        const std::string outside = Path("outside");
        fs::create_directories(outside);
        fs::create_directories(dest_);
        const std::string linkPath = Path(link.toStdString());
        if (linkPath == dest_)
            fs::remove(dest_);
        fs::create_directory_symlink(outside, linkPath);
        QVERIFY(bf::test::MakeZip(Path("a.zip"), {Item(entry.toStdString(), "evil")}));
        Recorder rec;
        const auto r = Extract(Path("a.zip"), rec, [](bf::ReaderOptions& o) { o.overwrite = true; });
        QVERIFY(!r.ok());
        QVERIFY2(r.reason.find("out") != std::string::npos, r.reason.c_str());
        QVERIFY(fs::is_empty(outside));
        QCOMPARE(StagingLeft(root_), Strings{});
    }

    void refusedArchives_data()
    {
        QTest::addColumn<QString>("archive");  // peer archive, or a case built here
        QTest::addColumn<UnzipStatus>("status");
        QTest::addColumn<QString>("reason");
        QTest::newRow("overlapping entries (bomb)") << "#bomb" << UnzipStatus::Damaged << "overlapping entries";
        QTest::newRow("text named .zip") << "#text" << UnzipStatus::NotZip << "not a zip archive";
        QTest::newRow("RAR 4 named .zip") << "la-rar4-renamed.zip" << UnzipStatus::NotZip << "not a zip archive (RAR archive)";
        QTest::newRow("RAR 5 named .zip") << "la-rar5-renamed.zip" << UnzipStatus::NotZip << "not a zip archive (RAR archive)";
        QTest::newRow("tar named .zip") << "zipslip-tar-renamed.zip" << UnzipStatus::NotZip << "not a zip archive (tar archive)";
        QTest::newRow("truncated") << "lz-testfile-truncated.zip" << UnzipStatus::Damaged << "truncated";
        QTest::newRow("end record comment cut off") << "go-comment-truncated.zip" << UnzipStatus::Damaged << "damaged archive";
        QTest::newRow("data longer than declared") << "la-size-exceeds-declared.zip" << UnzipStatus::Damaged << "longer than its declared size";
        QTest::newRow("bad CRC") << "lz-incons-data.zip" << UnzipStatus::Damaged << "CRC error";
        QTest::newRow("broken bzip2 data") << "lz-testbzip2broken.zip" << UnzipStatus::Damaged << "damaged data in 'abac-repeat.txt'";
        QTest::newRow("self-extractor stub") << "la-sfx.zip" << UnzipStatus::Unsupported << "self-extractor";
        QTest::newRow("junk before the archive") << "lz-junk-at-start.zip" << UnzipStatus::Unsupported << "after 4 bytes";
        QTest::newRow("split archive") << "lz-multidisk.zip" << UnzipStatus::Unsupported << "multi-disk";
        QTest::newRow("xz") << "la-xz-multi.zip" << UnzipStatus::Unsupported << "unsupported compression method (xz) in 'bash.bashrc'";
        QTest::newRow("LZMA") << "la-lzma.zip" << UnzipStatus::Unsupported << "unsupported compression method (LZMA) in 'vimrc'";
        QTest::newRow("zstd") << "la-zstd.zip" << UnzipStatus::Unsupported << "unsupported compression method (zstd)";
        QTest::newRow("PPMd") << "la-ppmd8.zip" << UnzipStatus::Unsupported << "unsupported compression method (PPMd)";
        QTest::newRow("strong encryption") << "la-encryption-partially.zip" << UnzipStatus::Unsupported
                                           << "unsupported encryption (PKWARE strong encryption) in 'foo.txt'";
        QTest::newRow("encrypted, no password") << "lz-encrypt-zipcrypto.zip" << UnzipStatus::BadPassword
                                                << "no password given for the encrypted entry 'encrypted'";
        QTest::newRow("AES, no password") << "lz-encrypt-aes256.zip" << UnzipStatus::BadPassword << "'encrypted'";
        QTest::newRow("AES, failing authentication") << "lz-hmac-error.zip" << UnzipStatus::BadPassword << "'test.txt'";
    }
    void refusedArchives()
    {
        QFETCH(QString, archive);
        QFETCH(UnzipStatus, status);
        QFETCH(QString, reason);
        std::string path = Path("a.zip");
        if (archive == "#bomb")
            QVERIFY(bf::test::WriteFile(path, OverlapBomb(50, 100000)));
        else if (archive == "#text")
            QVERIFY(bf::test::WriteFile(path, "PK is how this text starts, but it is no archive.\n"));
        else if ((path = Peer(archive.toUtf8().constData())).empty())
            QSKIP("peer archives not found");
        Recorder rec;
        if (archive == "lz-hmac-error.zip")
            rec.password = "1234";
        const auto r = Extract(path, rec);
        QCOMPARE(r.status, status);
        QVERIFY2(r.reason.find(reason.toStdString()) != std::string::npos, r.reason.c_str());
        VerifyNothingLeft();
    }

    void validArchivesFromOtherWriters_data()
    {
        QTest::addColumn<QString>("archive");
        QTest::addColumn<Strings>("files");
        QTest::newRow("bsdtar") << "#bsdtar" << Strings{"tree/a.txt", "tree/sub/b.bin"};
        QTest::newRow("trailing junk") << "go-test-trailing-junk.zip" << Strings{"gophercolor16x16.png", "test.txt"};
        QTest::newRow("zero padding after the end") << "la-padded2.zip" << Strings{"file0", "file1"};
        QTest::newRow("zip64") << "go-zip64.zip" << Strings{"README"};
        QTest::newRow("data descriptor") << "la-length-at-end.zip" << Strings{"hello.txt"};
        QTest::newRow("symlink entry (peer)") << "la-symlink.zip" << Strings{"file", "symlink"};
        QTest::newRow("empty archive") << "lz-testempty.zip" << Strings{};
    }
    void validArchivesFromOtherWriters()
    {
        QFETCH(QString, archive);
        QFETCH(Strings, files);
        std::string path = Path("a.zip");
        if (archive == "#bsdtar") {
            const QString bsdtar = QStandardPaths::findExecutable("bsdtar");
            if (bsdtar.isEmpty())
                QSKIP("bsdtar not installed");
            fs::create_directories(Path("tree/sub"));
            QVERIFY(bf::test::WriteFile(Path("tree/a.txt"), std::string(5000, 'a')));
            QVERIFY(bf::test::WriteFile(Path("tree/sub/b.bin"), RandomBytes(70000, 7)));
            QProcess p;
            p.setWorkingDirectory(QString::fromStdString(root_));
            p.start(bsdtar, {"-a", "-cf", "a.zip", "tree"});
            QVERIFY(p.waitForFinished(30000) && p.exitCode() == 0);
        } else if ((path = Peer(archive.toUtf8().constData())).empty()) {
            QSKIP("peer archives not found");
        }
        Recorder rec;
        const auto r = Extract(path, rec);
        QVERIFY2(r.ok(), r.reason.c_str());
        QCOMPARE(bf::test::ListFiles(dest_), files);
        if (archive == "#bsdtar")
            QCOMPARE(bf::test::ReadFile(dest_ + "/tree/sub/b.bin"), bf::test::ReadFile(Path("tree/sub/b.bin")));
        for (const std::string& f : files)
            QVERIFY(!fs::is_symlink(dest_ + "/" + f));
    }

    void passwords_data()
    {
        QTest::addColumn<QString>("archive");
        QTest::addColumn<QString>("password");
        QTest::addColumn<UnzipStatus>("status");
        QTest::newRow("ZipCrypto, right password") << "lz-encrypt-zipcrypto.zip" << "foo" << UnzipStatus::Ok;
        QTest::newRow("ZipCrypto, wrong password") << "lz-encrypt-zipcrypto.zip" << "bar" << UnzipStatus::BadPassword;
        QTest::newRow("AES-256, right password") << "lz-encrypt-aes256.zip" << "foofoofoo" << UnzipStatus::Ok;
        QTest::newRow("AES-256, wrong password") << "lz-encrypt-aes256.zip" << "foo" << UnzipStatus::BadPassword;
        QTest::newRow("AES without CRC (AE-2), right password") << "la-winzip-aes256.zip" << "password" << UnzipStatus::Ok;
        QTest::newRow("two entries, one password") << "#two" << "secret" << UnzipStatus::Ok;
    }
    void passwords()
    {
        QFETCH(QString, archive);
        QFETCH(QString, password);
        QFETCH(UnzipStatus, status);
        std::string path = Path("a.zip");
        if (archive == "#two") {
            QVERIFY(bf::test::MakeZip(path, {Encrypted("one.txt", "first secret", "secret", ZIP_EM_AES_256),
                                             Encrypted("two.txt", "second secret", "secret", ZIP_EM_TRAD_PKWARE)}));
        } else if ((path = Peer(archive.toUtf8().constData())).empty()) {
            QSKIP("peer archives not found");
        }
        Recorder rec;
        rec.password = password.toStdString();
        const auto r = Extract(path, rec);
        QCOMPARE(r.status, status);
        QCOMPARE(rec.passwordAsked.size(), 1u);  // the password that worked is tried first
        if (status != UnzipStatus::Ok) {
            QVERIFY2(r.reason.find("wrong password") != std::string::npos, r.reason.c_str());
            VerifyNothingLeft();
        } else if (archive == "#two") {
            QCOMPARE(bf::test::ReadFile(dest_ + "/two.txt"), std::string("second secret"));
        } else if (archive == "la-winzip-aes256.zip") {
            QCOMPARE(bf::test::ReadFile(dest_ + "/README").size(), 6818u);
        } else {
            QCOMPARE(bf::test::ListFiles(dest_), (Strings{"encrypted", "plain"}));
        }
    }

    void notEnoughSpace()
    {
        Tmpfs disk(Path("disk"), "size=1m");
        if (!disk.mounted())
            QSKIP("cannot mount a tmpfs (needs root)");
        dest_ = Path("disk/out");
        QVERIFY(bf::test::MakeZip(Path("a.zip"), {Item("zeros.bin", std::string(3 << 20, '\0'))}));
        Recorder rec;
        const auto r = Extract(Path("a.zip"), rec);
        QCOMPARE(r.status, UnzipStatus::DiskError);
        QVERIFY2(r.reason.starts_with("not enough free space: needs 3.1 MB, 1.0 MB free"), r.reason.c_str());
        QVERIFY(fs::is_empty(Path("disk")));
    }

    void diskFillsWhileWriting()
    {
        // Few inodes: the space check passes, and creating the files fails
        // part way, after some were written.
        Tmpfs disk(Path("disk"), "size=4m,nr_inodes=8");
        if (!disk.mounted())
            QSKIP("cannot mount a tmpfs (needs root)");
        dest_ = Path("disk/out");
        fs::create_directories(dest_);
        QVERIFY(bf::test::WriteFile(dest_ + "/f0.txt", "old"));
        std::vector<bf::test::ZipItem> items;
        for (int i = 0; i < 10; ++i)
            items.push_back(Item("f" + std::to_string(i) + ".txt", std::string(100000, char('a' + i))));
        QVERIFY(bf::test::MakeZip(Path("a.zip"), items));
        struct statvfs before {}, after {};
        QCOMPARE(::statvfs(Path("disk").c_str(), &before), 0);
        Recorder rec;
        const auto r = Extract(Path("a.zip"), rec, [](bf::ReaderOptions& o) {
            o.overwrite = true;
            o.threads = 1;
        });
        QCOMPARE(::statvfs(Path("disk").c_str(), &after), 0);
        QCOMPARE(after.f_bfree, before.f_bfree);  // the space is given back
        QCOMPARE(after.f_ffree, before.f_ffree);
        QCOMPARE(r.status, UnzipStatus::DiskError);
        QVERIFY2(r.reason.find("No space left on device") != std::string::npos, r.reason.c_str());
        QCOMPARE(bf::test::ListFiles(Path("disk")), Strings{"out/f0.txt"});
        QCOMPARE(bf::test::ReadFile(dest_ + "/f0.txt"), std::string("old"));
        QCOMPARE(StagingLeft(Path("disk")), Strings{});
    }

    void readOnlyTarget()
    {
        Tmpfs disk(Path("disk"), "size=1m");
        if (!disk.mounted())
            QSKIP("cannot mount a tmpfs (needs root)");
        dest_ = Path("disk/out");
        fs::create_directories(dest_);
        QVERIFY(bf::test::WriteFile(dest_ + "/a.txt", "old"));
        QVERIFY(disk.MakeReadOnly());
        QVERIFY(bf::test::MakeZip(Path("a.zip"), {Item("a.txt", "new")}));
        Recorder rec;
        const auto r = Extract(Path("a.zip"), rec, [](bf::ReaderOptions& o) { o.overwrite = true; });
        QCOMPARE(r.status, UnzipStatus::DiskError);
        QVERIFY2(r.reason.find("Read-only file system") != std::string::npos, r.reason.c_str());
        QCOMPARE(bf::test::ReadFile(dest_ + "/a.txt"), std::string("old"));
    }

    void nameTooLong()
    {
        QVERIFY(bf::test::MakeZip(Path("a.zip"), {Item("ok.txt", "fine"), Item("dir/" + std::string(300, 'n') + ".txt", "long")}));
        Recorder rec;
        const auto r = Extract(Path("a.zip"), rec);
        QCOMPARE(r.status, UnzipStatus::DiskError);
        QVERIFY2(r.reason.starts_with("name too long for the file system: 'dir/nnn"), r.reason.c_str());
        VerifyNothingLeft();
    }

    void cancel_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("service callback") << "service";
        QTest::newRow("stop flag set before the run") << "flag before";
        QTest::newRow("stop flag set while writing") << "flag during";
    }
    void cancel()
    {
        QFETCH(QString, how);
        std::vector<bf::test::ZipItem> items;
        for (int i = 0; i < 5; ++i)
            items.push_back(Item("f" + std::to_string(i), RandomBytes(200000, static_cast<unsigned>(i))));
        QVERIFY(bf::test::MakeZip(Path("a.zip"), items));
        std::atomic<bool> stop{how == "flag before"};
        Recorder rec;
        if (how == "service")
            rec.stopAtService = 2;
        if (how == "flag during")
            rec.cancelOnMessage = &stop;
        const auto r = Extract(Path("a.zip"), rec, [&](bf::ReaderOptions& o) { o.cancel = &stop; });
        QCOMPARE(r.status, UnzipStatus::Cancelled);
        VerifyNothingLeft();
    }

    void archiveReplacedWhileReading()
    {
        QVERIFY(bf::test::MakeZip(Path("a.zip"), {Item("a.txt", "original")}));
        const int fd = ::open(Path("a.zip").c_str(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QVERIFY(bf::test::WriteFile(Path("other"), "not a zip at all"));
        QCOMPARE(::rename(Path("other").c_str(), Path("a.zip").c_str()), 0);
        Recorder rec;
        const auto r = Extract({}, rec, [&](bf::ReaderOptions& o) { o.archiveFd = fd; });
        ::close(fd);
        QVERIFY2(r.ok(), r.reason.c_str());
        QCOMPARE(bf::test::ReadFile(dest_ + "/a.txt"), std::string("original"));
    }

    void listing()
    {
        QVERIFY(bf::test::MakeZip(Path("a.zip"), {Item("docs/"), Item("docs/a.txt", std::string(1000, 'x'), ZIP_CM_DEFLATE, 1700000000),
                                                  Encrypted("s.txt", "secret", "pw", ZIP_EM_TRAD_PKWARE)}));
        Recorder rec;
        const auto r = Extract(Path("a.zip"), rec, [](bf::ReaderOptions& o) { o.list = true; });
        QVERIFY2(r.ok(), r.reason.c_str());
        QCOMPARE(rec.listed.size(), 3u);
        const bf::ReaderEntry& a = rec.listed[1];
        QCOMPARE(a.name, std::string("docs/a.txt"));
        QCOMPARE(a.size, 1000u);
        QVERIFY(a.compressedSize < 100);
        QCOMPARE(a.crc, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(std::string(1000, 'x').data()), 1000)));
        QCOMPARE(a.methodName, std::string("Deflate"));
        QCOMPARE(int64_t(a.mtime), int64_t(1700000000));
        QVERIFY(!a.encrypted);
        QVERIFY(rec.listed[2].encrypted);
        QCOMPARE(rec.listed[2].methodName, std::string("Stored"));
        QVERIFY(!fs::exists(dest_));
        const bf::ReaderVersion v = bf::ZipReaderVersion();
        QCOMPARE(QString::fromStdString(std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.revision)),
                 QString::fromLatin1(zip_libzip_version()));
        QCOMPARE(v.extra, std::string("libzip"));
    }

    void staleStaging_data()
    {
        QTest::addColumn<bool>("recursive");
        QTest::addColumn<Strings>("kept");
        const std::string p = bf::kStagingPrefix;
        QTest::newRow("top and one level down") << false << Strings{p + "locked", "a/b/" + p + "deep", "own-folder"};
        QTest::newRow("whole tree") << true << Strings{p + "locked", "own-folder"};
    }
    void staleStaging()
    {
        QFETCH(bool, recursive);
        QFETCH(Strings, kept);
        const std::string p = bf::kStagingPrefix;
        std::string deep = p + "dead";
        for (int i = 0; i < 200; ++i)
            deep += "/x";
        for (const std::string& folder : {deep, p + "locked/z", "a/" + p + "sub", "a/b/" + p + "deep", std::string("own-folder")})
            fs::create_directories(Path(folder));
        QVERIFY(bf::test::WriteFile(Path(deep + "/file"), "partial"));
        QVERIFY(bf::test::WriteFile(Path(p + "locked/z/file"), "in use"));
        const int lock = ::open(Path(p + "locked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(lock >= 0 && ::flock(lock, LOCK_EX) == 0);
        bf::RemoveStaleStaging(root_, recursive);
        ::close(lock);
        Strings left;
        for (const std::string& folder : {p + "dead", p + "locked", "a/" + p + "sub", "a/b/" + p + "deep", std::string("own-folder")}) {
            if (fs::exists(Path(folder)))
                left.push_back(folder);
        }
        std::sort(kept.begin(), kept.end());
        std::sort(left.begin(), left.end());
        QCOMPARE(left, kept);
        QVERIFY(fs::exists(Path(p + "locked/z/file")));
    }
};

QTEST_GUILESS_MAIN(TestZipReader)
#include "tst_ZipReader.moc"

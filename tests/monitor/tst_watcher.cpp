// The inotify watcher against real folders: what is reported, once, and when.
#include <QtTest>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "InotifyWatcher.h"
#include "PublishedPaths.h"
#include "TestSupport.h"

using namespace bf;
namespace fs = std::filesystem;

namespace {

using Rec = std::pair<uint32_t, std::string>;

// Runs a watcher and collects its records on a reading thread.
class Collector {
public:
    // Opens a watcher on root and starts a reader thread that decodes every batch into (action,
    // name) records. quietMs is forced to 300 whatever the caller passed. The notice and lost
    // callbacks store their text under m_, as the reader does. If the folder cannot be opened,
    // ok() is false and no thread starts.
    explicit Collector(const std::string& root, WatchOptions options = {})
    {
        options.quietMs = 300;
        options.notice = [this](const std::string& t) { std::lock_guard l(m_); notices_.push_back(t); };
        options.lost = [this](const std::string& t) { std::lock_guard l(m_); lost_ = t; };
        std::string error;
        watcher_ = InotifyWatcher::OpenMonitoredFolder(root, options, &error);
        if (!watcher_)
            qWarning("cannot watch: %s", error.c_str());
        else
            reader_ = std::thread([this] { Read(); });
    }
    // The reader leaves its loop only when WaitForFolderChange returns 0, so the watcher is closed
    // before the join. Joining first could wait forever.
    ~Collector()
    {
        if (watcher_)
            watcher_->CloseMonitoredFolder();
        if (reader_.joinable())
            reader_.join();
    }
    bool ok() const { return watcher_ != nullptr; }
    // Each accessor copies under the lock, so the reader thread can keep appending meanwhile.
    std::vector<Rec> records() const { std::lock_guard l(m_); return recs_; }
    std::vector<std::string> notices() const { std::lock_guard l(m_); return notices_; }
    std::string lost() const { std::lock_guard l(m_); return lost_; }
    bool ended() const { std::lock_guard l(m_); return ended_; }
    bool has(uint32_t action, const std::string& name) const
    {
        std::lock_guard l(m_);
        return std::count(recs_.begin(), recs_.end(), Rec {action, name}) > 0;
    }
    int count(uint32_t action, const std::string& name) const
    {
        std::lock_guard l(m_);
        return static_cast<int>(std::count(recs_.begin(), recs_.end(), Rec {action, name}));
    }
    // Drops records whose name starts with prefix. Tests pass "zz-" to hide the sentinels that
    // settle() writes.
    std::vector<Rec> without(const std::string& prefix) const
    {
        std::vector<Rec> out;
        for (auto& r : records())
            if (r.second.rfind(prefix, 0) != 0)
                out.push_back(r);
        return out;
    }
    InotifyWatcher& watcher() { return *watcher_; }

private:
    void Read()
    {
        ChangeBuffer buf;
        // A zero length ends the loop, both after CloseMonitoredFolder and when the watched folder
        // is lost.
        while (size_t n = watcher_->WaitForFolderChange(buf)) {
            size_t off = 0;
            ChangeRecord rec;
            // The lock is held across a whole batch, so a poll never sees half of one.
            std::lock_guard l(m_);
            // Decoding is bounded by n, the bytes delivered, not by the buffer's capacity.
            while (ReadChangeRecord(buf.data(), n, off, rec)) {
                recs_.emplace_back(rec.Action, Utf16ToName(rec.FileName));
                if (!rec.NextEntryOffset)
                    break;
                off += rec.NextEntryOffset;
            }
        }
        std::lock_guard l(m_);
        // Set only after the loop, so ended() being true means no more records will arrive.
        ended_ = true;
    }

    std::unique_ptr<InotifyWatcher> watcher_;
    std::thread reader_;
    mutable std::mutex m_;
    std::vector<Rec> recs_;
    std::vector<std::string> notices_;
    std::string lost_;
    bool ended_ = false;
};

// Runs a tool to completion. A failing QVERIFY2 or QCOMPARE returns from this helper only, and the
// calling test carries on with the failure recorded.
void Run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    QVERIFY2(p.waitForFinished(30000), qPrintable(program));
    QCOMPARE(p.exitCode(), 0);
}

}  // namespace

class TestWatcher : public QObject {
    Q_OBJECT
    QTemporaryDir* tmp_ = nullptr;
    std::string root_, outside_;
    // Numbers the sentinel files, so each settle() waits for a name never used before.
    int sentinels_ = 0;

    // Everything that happened before a new sentinel file is reported has
    // been reported too: the queue keeps its order.
    void settle(Collector& c)
    {
        // Sentinel names use the "zz-" prefix that without() filters out.
        const std::string name = "zz-sentinel-" + std::to_string(++sentinels_);
        QVERIFY(test::WriteFile(root_ + name, "s"));
        QTRY_VERIFY_WITH_TIMEOUT(c.has(FILE_ACTION_ADDED, name), 10000);
    }

private slots:
    void init()
    {
        tmp_ = new QTemporaryDir;
        root_ = tmp_->path().toStdString() + "/in/";
        outside_ = tmp_->path().toStdString() + "/out/";
        fs::create_directories(root_);
        fs::create_directories(outside_);
    }
    void cleanup() { delete tmp_; }

    void missingFolderCannotBeWatched()
    {
        std::string error;
        QVERIFY(!InotifyWatcher::OpenMonitoredFolder(root_ + "nope", {}, &error));
        // The error text carries the system's message for a missing path.
        QVERIFY(error.find("No such file") != std::string::npos);
        test::WriteFile(root_ + "file", "x");
        // A regular file is refused as well.
        QVERIFY(!InotifyWatcher::OpenMonitoredFolder(root_ + "file", {}, &error));
    }

    void copyIsReportedOnceWhenComplete()
    {
        // cp writes 8 MiB (8 << 20 bytes) in several writes, yet this must give a single added
        // record.
        test::WriteFile(outside_ + "big.zip", std::string(8 << 20, 'z'));
        Collector c(root_);
        QVERIFY(c.ok());
        Run("cp", {QString::fromStdString(outside_ + "big.zip"), QString::fromStdString(root_)});
        settle(c);
        QCOMPARE(c.without("zz-"), (std::vector<Rec> {{FILE_ACTION_ADDED, "big.zip"}}));
    }

    void slowWriterIsReportedOnlyAfterClose()
    {
        Collector c(root_);
        const int fd = ::open((root_ + "slow.zip").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "PK", 2), ssize_t(2));
        // After the first write and a settle, the file is still open for writing and not reported.
        settle(c);
        QVERIFY(!c.has(FILE_ACTION_ADDED, "slow.zip"));
        QCOMPARE(::write(fd, "rest", 4), ssize_t(4));
        settle(c);
        QVERIFY(!c.has(FILE_ACTION_ADDED, "slow.zip"));
        ::close(fd);
        // Closing the writer is what produces the report.
        QTRY_VERIFY_WITH_TIMEOUT(c.has(FILE_ACTION_ADDED, "slow.zip"), 5000);
        settle(c);
        QCOMPARE(c.without("zz-"), (std::vector<Rec> {{FILE_ACTION_ADDED, "slow.zip"}}));
    }

    void arrivals_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("moved in from outside") << "move";
        QTest::newRow("hard link") << "link";
        QTest::newRow("created without writing") << "touch";
    }
    void arrivals()
    {
        QFETCH(QString, how);
        test::WriteFile(outside_ + "a.zip", "PK\3\4");
        Collector c(root_);
        // Three ways to arrive: a rename from outside, a hard link, or open with O_CREAT then
        // close without writing.
        if (how == "move")
            QCOMPARE(::rename((outside_ + "a.zip").c_str(), (root_ + "a.zip").c_str()), 0);
        else if (how == "link")
            QCOMPARE(::link((outside_ + "a.zip").c_str(), (root_ + "a.zip").c_str()), 0);
        else
            ::close(::open((root_ + "a.zip").c_str(), O_RDONLY | O_CREAT, 0644));
        QTRY_VERIFY_WITH_TIMEOUT(c.has(FILE_ACTION_ADDED, "a.zip"), 5000);
        settle(c);
        QCOMPARE(c.without("zz-"), (std::vector<Rec> {{FILE_ACTION_ADDED, "a.zip"}}));
    }

    void renameWithinGivesOldThenNewName()
    {
        test::WriteFile(root_ + "dl.zip.part", "PK");
        Collector c(root_);
        QCOMPARE(::rename((root_ + "dl.zip.part").c_str(), (root_ + "dl.zip").c_str()), 0);
        settle(c);
        // A rename inside the folder gives the old name, then the new one, in that order.
        QCOMPARE(c.without("zz-"),
                 (std::vector<Rec> {{FILE_ACTION_RENAMED_OLD_NAME, "dl.zip.part"}, {FILE_ACTION_RENAMED_NEW_NAME, "dl.zip"}}));
    }

    void changesToExistingFiles()
    {
        for (const char* n : {"w.zip", "attr.zip", "del.zip", "away.zip"})
            test::WriteFile(root_ + n, "PK");
        Collector c(root_);
        {
            // Appends to an existing file.
            std::ofstream out(root_ + "w.zip", std::ios::app);
            out << "more";
        }
        QCOMPARE(::chmod((root_ + "attr.zip").c_str(), 0600), 0);
        QCOMPARE(::unlink((root_ + "del.zip").c_str()), 0);
        QCOMPARE(::rename((root_ + "away.zip").c_str(), (outside_ + "away.zip").c_str()), 0);
        settle(c);
        // Content and permission changes both map to MODIFIED. Unlinking and moving out of the
        // folder both map to REMOVED, and the order follows the operations.
        QCOMPARE(c.without("zz-"), (std::vector<Rec> {{FILE_ACTION_MODIFIED, "w.zip"},
                                                     {FILE_ACTION_MODIFIED, "attr.zip"},
                                                     {FILE_ACTION_REMOVED, "del.zip"},
                                                     {FILE_ACTION_REMOVED, "away.zip"}}));
    }

    void newSubfoldersAreWatchedAtOnce()
    {
        Collector c(root_);
        // Folders and files are created right after one another. Each archive must be reported
        // exactly once, as counted below.
        fs::create_directories(root_ + "a/b/c");
        test::WriteFile(root_ + "a/b/c/deep.zip", "PK");
        fs::create_directories(root_ + "x");
        test::WriteFile(root_ + "x/one.zip", "PK");
        QTRY_VERIFY_WITH_TIMEOUT(c.has(FILE_ACTION_ADDED, "a/b/c/deep.zip"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(c.has(FILE_ACTION_ADDED, "x/one.zip"), 5000);
        settle(c);
        QCOMPARE(c.count(FILE_ACTION_ADDED, "a/b/c/deep.zip"), 1);
        QCOMPARE(c.count(FILE_ACTION_ADDED, "x/one.zip"), 1);
        test::WriteFile(root_ + "a/b/later.zip", "PK");
        // A file written later in a/b shows that a watch now covers that folder.
        QTRY_VERIFY_WITH_TIMEOUT(c.has(FILE_ACTION_ADDED, "a/b/later.zip"), 5000);
    }

    void foldersThatArriveBringTheirArchives_data()
    {
        QTest::addColumn<bool>("copied");
        QTest::newRow("moved in") << false;
        QTest::newRow("copied in") << true;
    }
    void foldersThatArriveBringTheirArchives()
    {
        QFETCH(bool, copied);
        fs::create_directories(outside_ + "tree/inner");
        test::WriteFile(outside_ + "tree/top.zip", "PK");
        test::WriteFile(outside_ + "tree/inner/nested.zip", "PK");
        Collector c(root_);
        // A copied tree arrives piece by piece and a moved tree all at once. Both must report each
        // archive once.
        if (copied)
            Run("cp", {"-r", QString::fromStdString(outside_ + "tree"), QString::fromStdString(root_)});
        else
            QCOMPARE(::rename((outside_ + "tree").c_str(), (root_ + "tree").c_str()), 0);
        QTRY_VERIFY_WITH_TIMEOUT(c.has(FILE_ACTION_ADDED, "tree/top.zip"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(c.has(FILE_ACTION_ADDED, "tree/inner/nested.zip"), 5000);
        settle(c);
        QCOMPARE(c.count(FILE_ACTION_ADDED, "tree/top.zip"), 1);
        QCOMPARE(c.count(FILE_ACTION_ADDED, "tree/inner/nested.zip"), 1);
        // The arrived tree stays watched afterwards.
        test::WriteFile(root_ + "tree/inner/after.zip", "PK");
        QTRY_VERIFY_WITH_TIMEOUT(c.has(FILE_ACTION_ADDED, "tree/inner/after.zip"), 5000);
    }

    void burstOfArchivesIsReportedOnceEach()
    {
        QStringList args;
        for (int i = 0; i < 150; ++i) {
            const std::string p = outside_ + "burst-" + std::to_string(i) + ".zip";
            // Sizes vary: burst-i holds 2 + 100·i bytes.
            test::WriteFile(p, "PK" + std::string(size_t(i) * 100, 'x'));
            args << QString::fromStdString(p);
        }
        args << QString::fromStdString(root_);
        Collector c(root_);
        Run("cp", args);
        settle(c);
        const auto recs = c.without("zz-");
        // Exactly 150 records besides the sentinels, so there are no duplicates or extras.
        QCOMPARE(recs.size(), size_t(150));
        for (int i = 0; i < 150; ++i)
            QCOMPARE(c.count(FILE_ACTION_ADDED, "burst-" + std::to_string(i) + ".zip"), 1);
    }

    // The change list reads as a history: archives that arrive one after
    // another are reported in that order.
    void arrivalsKeepTheirOrder()
    {
        std::vector<Rec> expected;
        for (int i = 0; i < 12; ++i) {
            // 7 and 12 share no factor, so (i * 7) % 12 visits every number from 0 to 11 once, in
            // the order 0, 7, 2, 9, 4, 11, 6, 1, 8, 3, 10, 5. Arrival order therefore differs from
            // name order.
            const std::string name = "order-" + std::to_string((i * 7) % 12) + ".zip";
            test::WriteFile(outside_ + name, "PK");
            expected.emplace_back(FILE_ACTION_ADDED, name);
        }
        Collector c(root_);
        for (auto& [action, name] : expected)
            QCOMPARE(::rename((outside_ + name).c_str(), (root_ + name).c_str()), 0);
        settle(c);
        // The records must match the rename order exactly.
        QCOMPARE(c.without("zz-"), expected);
    }

    void subfoldersOffReportsTheTopOnly()
    {
        fs::create_directories(root_ + "sub");
        WatchOptions o;
        o.includeSubfolders = false;
        Collector c(root_, o);
        // Neither the existing sub folder nor the new one is watched.
        test::WriteFile(root_ + "sub/inner.zip", "PK");
        fs::create_directories(root_ + "new");
        test::WriteFile(root_ + "new/inner.zip", "PK");
        settle(c);
        QCOMPARE(c.without("zz-"), std::vector<Rec> {});
        // Only the root holds a watch.
        QCOMPARE(c.watcher().WatchCount(), size_t(1));
    }

    // The program's own publishing (staging folders, renames it announced) is
    // never reported.
    void ownWritesAreNotReported()
    {
        PublishedPaths published;
        WatchOptions o;
        o.published = &published;
        Collector c(root_, o);
        // Anything under a ".brackenfold-staging-" folder goes unreported.
        fs::create_directories(root_ + ".brackenfold-staging-1/x");
        test::WriteFile(root_ + ".brackenfold-staging-1/x/a.zip", "PK");
        test::WriteFile(root_ + ".brackenfold-staging-1/b.zip", "PK");
        // Each path is registered with published before the rename that makes it appear.
        published.Add(root_ + "b.zip");
        QCOMPARE(::rename((root_ + ".brackenfold-staging-1/b.zip").c_str(), (root_ + "b.zip").c_str()), 0);
        published.Add(root_ + "x");
        QCOMPARE(::rename((root_ + ".brackenfold-staging-1/x").c_str(), (root_ + "x").c_str()), 0);
        settle(c);
        QCOMPARE(c.without("zz-"), std::vector<Rec> {});
        test::WriteFile(root_ + "x/user.zip", "PK");  // the published folder is watched all the same
        QTRY_VERIFY_WITH_TIMEOUT(c.has(FILE_ACTION_ADDED, "x/user.zip"), 5000);
    }

    void watchLimitIsSaidAndTheRestGoesOn()
    {
        fs::create_directories(root_ + "s1");
        fs::create_directories(root_ + "s2");
        WatchOptions o;
        // Static so the capture-less lambda can reach it, and reset so a repeated run starts from
        // zero.
        static std::atomic<int> added {0};
        added = 0;
        o.addWatch = [](int fd, const char* path, uint32_t mask) {
            // The first call, for root_, succeeds. Every later one fails with ENOSPC, as when the
            // system's watch limit is reached.
            if (added++ >= 1) {
                errno = ENOSPC;
                return -1;
            }
            return inotify_add_watch(fd, path, mask);
        };
        Collector c(root_, o);
        // Hitting the limit does not stop the watcher from opening.
        QVERIFY(c.ok());
        const auto notices = c.notices();
        // s1 and s2 both fail, yet a single notice is given, and it names max_user_watches.
        QCOMPARE(notices.size(), size_t(1));
        QVERIFY(notices[0].find("max_user_watches") != std::string::npos);
        // The root watch still reports the sentinel.
        settle(c);
    }

    void removedFolderIsReportedAndTheWaitEnds()
    {
        Collector c(root_);
        fs::remove_all(root_);
        // Removing the watched folder ends the reader's wait without any close.
        QTRY_VERIFY_WITH_TIMEOUT(c.ended(), 5000);
        QVERIFY(c.lost().find("removed") != std::string::npos);
    }

    void renamedFolderIsReportedAndTheWaitEnds()
    {
        Collector c(root_);
        fs::rename(root_, tmp_->path().toStdString() + "/elsewhere");
        QTRY_VERIFY_WITH_TIMEOUT(c.ended(), 5000);
        // The lost text names the cause: "removed" in the test above, "renamed" here.
        QVERIFY(c.lost().find("renamed") != std::string::npos);
    }
};

QTEST_GUILESS_MAIN(TestWatcher)
#include "tst_watcher.moc"

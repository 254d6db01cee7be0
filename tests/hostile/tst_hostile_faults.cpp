// Faults made with real mechanisms while the watcher runs: a disk that fills,
// a read-only target, an archive deleted or rewritten under the reader, the
// watched folder going away, the inotify watch limit, a queue overflow and
// SIGKILL. Each ends with a clear line, no partial file, and a watcher that
// either goes on or says why it stopped.
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "ArchiveHandler.h"
#include "Hostile.h"
#include "Monitor.h"
#include "TestSupport.h"

using namespace bf;
using namespace bf::hostile;

namespace {

// brackenfold-watch as a script runs it, its output read as it comes.
class WatchProcess {
public:
    // A test may leave the watcher frozen with SIGSTOP. It is sent SIGCONT, killed and reaped so
    // no process outlives the test object.
    ~WatchProcess()
    {
        if (p_.state() != QProcess::NotRunning) {
            ::kill(pid(), SIGCONT);
            p_.kill();
            p_.waitForFinished(10000);
        }
    }
    // `wrapper` runs the program (e.g. inside a namespace); empty runs it directly.
    void Start(const QStringList& args, const QStringList& wrapper = {})
    {
        // With a wrapper, its first item is the program and the rest come before the binary. For
        // example, {unshare, "-Ur", "sh", "-c", script} runs "unshare -Ur sh -c script
        // WATCH_BINARY args…", so sh sees the binary as $0 and the args as $@.
        if (wrapper.isEmpty()) {
            p_.start(WATCH_BINARY, args);
        } else {
            p_.start(wrapper.first(), wrapper.mid(1) + QStringList{WATCH_BINARY} + args);
        }
        // The result is not checked here. If the start fails, the process stays NotRunning and the
        // next WaitFor returns false at once.
        p_.waitForStarted(10000);
    }
    pid_t pid() const { return static_cast<pid_t>(p_.processId()); }
    bool running() const { return p_.state() == QProcess::Running; }

    // Waits, at most ms, for the condition on what was printed so far.
    bool WaitFor(const std::function<bool()>& done, int ms = 30000)
    {
        QDeadlineTimer deadline(ms);
        for (;;) {
            Read();
            if (done())
                return true;
            if (deadline.hasExpired() || p_.state() == QProcess::NotRunning)
                return false;
            p_.waitForReadyRead(static_cast<int>(std::min<qint64>(deadline.remainingTime(), 200)));
        }
    }
    // The watcher announces readiness on stderr. Change lines go to stdout.
    bool WaitWatching() { return WaitFor([this] { return err_.contains("brackenfold-watch: watching"); }); }
    bool WaitLine(const QString& text) { return WaitFor([&] { return out_.contains(text); }); }
    // Counts non-overlapping occurrences across the whole accumulated stdout, not per line.
    int Count(const QString& text) const { return static_cast<int>(out_.count(text)); }
    const QString& out() const { return out_; }
    const QString& err() const { return err_; }

    // SIGTERM: exit status 0 and the run's output complete.
    int Terminate()
    {
        ::kill(pid(), SIGTERM);
        p_.waitForFinished(30000);
        Read();
        return p_.exitStatus() == QProcess::NormalExit ? p_.exitCode() : -1;
    }
    // SIGKILL gives the watcher no chance to clean up. This is how sigkillDuringExtraction leaves
    // a staging folder behind.
    void Kill()
    {
        ::kill(pid(), SIGKILL);
        p_.waitForFinished(30000);
    }

private:
    // Output is appended, never replaced, so out_ and err_ hold the whole run.
    void Read()
    {
        out_ += QString::fromUtf8(p_.readAllStandardOutput());
        err_ += QString::fromUtf8(p_.readAllStandardError());
    }

    QProcess p_;
    QString out_, err_;
};

// The test's own inotify watch on a folder, to act the moment something
// appears there.
class Arrivals {
public:
    // Non-blocking, so Drain's read loop ends once the queue is empty. IN_CREATE covers names made
    // in place and IN_MOVED_TO covers names renamed in. If inotify_init1 fails, fd_ stays -1 and
    // Wait just times out.
    explicit Arrivals(const std::string& folder)
    {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ >= 0)
            inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    ~Arrivals()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Blocks until a name starting with prefix arrives; false after ms.
    bool Wait(const std::string& prefix, int ms)
    {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            pollfd p {fd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<qint64>(deadline.remainingTime(), 1000)));
            if (Drain(prefix))
                return true;
        }
        return false;
    }
    // Made in place rather than renamed there complete.
    bool Created(const std::string& name)
    {
        Drain({});
        return std::find(created_.begin(), created_.end(), name) != created_.end();
    }

private:
    // Each event is a header followed by ev->len bytes of padded name. Events with len 0 concern
    // the watched folder itself and are skipped. An empty prefix only records creations and never
    // reports a match.
    bool Drain(const std::string& prefix)
    {
        // The alignment makes the cast to inotify_event below valid for the first event in the
        // buffer.
        alignas(inotify_event) char buf[8192];
        bool found = false;
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                if (ev->len) {
                    if (ev->mask & IN_CREATE)
                        created_.emplace_back(ev->name);
                    if (!prefix.empty() && std::string_view(ev->name).starts_with(prefix))
                        found = true;
                }
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        return found;
    }

    int fd_ = -1;
    std::vector<std::string> created_;
};

// Collects each kind of Monitor signal into its own list or counter so tests can poll them with
// QTRY_. The lambdas use this as context, so they disconnect when Lines is destroyed.
struct Lines : QObject {
    QStringList change, list, lost;
    int watching = 0, stopped = 0;
    void attach(Monitor& m)
    {
        connect(&m, &Monitor::changeLine, this, [this](const QByteArray& l) { change << QString::fromUtf8(l); });
        connect(&m, &Monitor::listLine, this, [this](const QByteArray& l) { list << QString::fromUtf8(l); });
        connect(&m, &Monitor::folderLost, this, [this](const QByteArray& l) { lost << QString::fromUtf8(l); });
        connect(&m, &Monitor::watching, this, [this] { ++watching; });
        connect(&m, &Monitor::stopped, this, [this] { ++stopped; });
    }
};

// Bytes available to unprivileged writers, f_bavail × f_frsize. For example, 1000 blocks of 4096
// give 4096000. Returns 0 if statvfs fails.
uint64_t FreeBytes(const std::string& path)
{
    struct statvfs fs {};
    return ::statvfs(path.c_str(), &fs) == 0 ? uint64_t(fs.f_bavail) * fs.f_frsize : 0;
}

// CPU time of the whole test process across all its threads, which includes any threads the
// in-process Monitor runs.
double CpuSeconds()
{
    timespec t {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Deterministic for a given seed, so the same content can be rebuilt or compared. Each generator
// value is cut to its low 8 bits.
std::string Noise(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

// Restores a kernel setting when the test ends, however it ends.
class Sysctl {
public:
    // The current value is read once, as a single whitespace-delimited token, at construction.
    explicit Sysctl(std::string path) : path_(std::move(path))
    {
        std::ifstream in(path_);
        in >> saved_;
    }
    ~Sysctl() { Restore(); }
    // changed_ is true only if both the write and the flush succeeded. A refused write, for
    // example without root, leaves Restore with nothing to undo.
    bool Set(const std::string& value)
    {
        std::ofstream out(path_);
        changed_ = static_cast<bool>(out << value << std::flush);
        return changed_;
    }
    // Safe to call twice: an explicit Restore clears changed_, so the destructor then writes
    // nothing.
    void Restore()
    {
        if (changed_) {
            std::ofstream(path_) << saved_ << std::flush;
            changed_ = false;
        }
    }

private:
    std::string path_, saved_;
    bool changed_ = false;
};

// The suffixes the watcher appends to an archive's path in its change lines.
const QString kUnzipped = " : Unzipped";
const QString kCannot = " : Cannot Unzip, Error:";

}  // namespace

// init and cleanup give every test function, and every data row, a fresh home and a fresh
// temporary folder.
class TestHostileFaults : public QObject {
    Q_OBJECT
    test::IsolatedHome* home_ = nullptr;
    QTemporaryDir* tmp_ = nullptr;
    std::string root_, in_, log_;

    // A small archive beside the watched folder, on the same file system.
    std::string Small(const std::string& name)
    {
        const std::string path = fs::path(in_).parent_path().string() + "/" + name;
        test::MakeZip(path, {{"s.txt", "small"}});
        return path;
    }
    // A small archive built beside the folder and renamed in, as a finished download arrives.
    QString Drop(const std::string& name, const std::string& folder = {})
    {
        // The archive is made as name.part outside the folder and renamed to name, so the watcher
        // only ever sees it complete. The returned path is the one the watcher prints.
        const std::string to = (folder.empty() ? in_ : folder) + "/" + name;
        fs::rename(Small(name + ".part"), to);
        return QString::fromStdString(to);
    }

private slots:
    // Tests may point in_ elsewhere, for example onto a tmpfs, after init has made the default
    // folder.
    void init()
    {
        home_ = new test::IsolatedHome;
        tmp_ = new QTemporaryDir;
        root_ = tmp_->path().toStdString();
        in_ = root_ + "/in";
        log_ = root_ + "/log.txt";
        fs::create_directories(in_);
    }
    void cleanup()
    {
        delete tmp_;
        delete home_;
    }

    // The free-space check passes, then something else takes the space
    // while the archive is written.
    void diskFillsDuringExtraction()
    {
        // A dedicated tmpfs gives a space limit the test can exhaust without touching the real
        // disk.
        Tmpfs disk(root_ + "/disk", "size=160m");
        if (!disk.mounted())
            QSKIP("cannot mount a tmpfs (needs root)");
        in_ = root_ + "/disk/in";
        fs::create_directories(in_);
        WatchProcess watch;
        watch.Start({"--log", QString::fromStdString(log_), QString::fromStdString(in_)});
        QVERIFY2(watch.WaitWatching(), qPrintable(watch.err()));

        const std::string big = in_ + "/big.zip";
        Arrivals arrivals(in_);
        QVERIFY(test::WriteFile(root_ + "/disk/big.part", RawZip({ZeroBomb("zeros.bin", 100)})));
        // Measured after the archive is written but before extraction, so it is the baseline the
        // final check must return to.
        const uint64_t freeBefore = FreeBytes(in_);
        fs::rename(root_ + "/disk/big.part", big);
        // A staging entry in the folder shows extraction has started. SIGSTOP then freezes the
        // watcher partway through writing it.
        QVERIFY(arrivals.Wait(kStagingPrefix, 30000));
        ::kill(watch.pid(), SIGSTOP);
        QVERIFY2(!fs::exists(in_ + "/big"), "the extraction ended before the disk could be filled");
        {
            // fallocate reserves every remaining free byte, so the watcher's next write after
            // SIGCONT fails with ENOSPC.
            const int filler = ::open((root_ + "/disk/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            QVERIFY(filler >= 0);
            ::fallocate(filler, 0, 0, static_cast<off_t>(FreeBytes(in_)));
            ::close(filler);
        }
        ::kill(watch.pid(), SIGCONT);
        QVERIFY2(watch.WaitLine(QString::fromStdString(big) + kCannot), qPrintable(watch.out()));
        QVERIFY2(watch.out().contains("No space left on device"), qPrintable(watch.out()));
        QVERIFY(!fs::exists(in_ + "/big"));
        QCOMPARE(StagingLeft(in_), QStringList());
        fs::remove(root_ + "/disk/filler");
        // Equal free space after the filler is removed shows the partial staging data was fully
        // released.
        QCOMPARE(FreeBytes(in_), freeBefore);

        // A later archive still extracts, so the watcher went on after the failure.
        const QString next = Drop("next.zip");
        QVERIFY2(watch.WaitLine(next + kUnzipped), qPrintable(watch.out()));
        QCOMPARE(watch.Terminate(), 0);
    }

    void targetNotWritable()
    {
        // The archive ro.zip extracts to in_/ro, which is a read-only mount holding old.txt.
        const std::string target = in_ + "/ro";
        Tmpfs disk(target, "size=1m");
        if (!disk.mounted())
            QSKIP("cannot mount a tmpfs (needs root)");
        QVERIFY(test::WriteFile(target + "/old.txt", "old"));
        QVERIFY(disk.MakeReadOnly());
        Monitor m;
        m.SetLogPath(log_);
        Lines lines;
        lines.attach(m);
        m.Start(in_, true);
        QTRY_COMPARE_WITH_TIMEOUT(lines.watching, 1, 10000);
        const QString ro = Drop("ro.zip");
        QTRY_COMPARE_WITH_TIMEOUT(lines.change.size(), 1, 20000);
        QVERIFY2(lines.change[0].startsWith(ro + kCannot) && lines.change[0].contains("Read-only file system"),
                 qPrintable(lines.change[0]));
        // Only old.txt remains, so the failed extraction neither wrote into the target nor removed
        // what was there.
        QCOMPARE(test::ListFiles(target), std::vector<std::string>{"old.txt"});
        const QString next = Drop("next.zip");
        QTRY_COMPARE_WITH_TIMEOUT(lines.change.size(), 2, 20000);
        QCOMPARE(lines.change[1], next + kUnzipped);
        m.Stop();
        QTRY_COMPARE_WITH_TIMEOUT(lines.stopped, 1, 10000);
    }

    // The reader keeps the file it opened: a deleted or replaced archive is
    // extracted as it was; one rewritten in place fails cleanly.
    void archiveChangesDuringExtraction_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("deleted") << "delete" << "unzipped";
        QTest::newRow("replaced by a rename") << "rename" << "unzipped";
        QTest::newRow("rewritten in place") << "rewrite" << "refused";
    }
    void archiveChangesDuringExtraction()
    {
        QFETCH(QString, change);
        QFETCH(QString, outcome);
        const std::string zip = in_ + "/a.zip";
        // Eight entries of 4 << 20 = 4194304 random bytes each, about 32 MiB in all. This is large
        // enough that progress is reported mid-extraction.
        std::vector<test::ZipItem> items;
        for (int i = 0; i < 8; ++i)
            items.push_back({"part" + std::to_string(i), Noise(4 << 20, static_cast<unsigned>(i)), 0});
        QVERIFY(test::MakeZip(zip, items));
        const std::string other = Small("other.zip");

        // A PendingList that ignores every call, so ArchiveHandler can run without a Monitor.
        class Pending : public PendingList {
            void AddPendingArchive(const std::string&) override {}
            void RemovePendingArchive(const std::string&) override {}
        } pending;
        ArchiveHandler handler(pending, nullptr);
        bool changed = false;
        // The change is applied exactly once, at the first progress report strictly between 0 and
        // total. That is while the reader is partway through the archive.
        handler.onProgress = [&](const std::string&, uint64_t done, uint64_t total) {
            if (changed || done == 0 || done >= total)
                return;
            changed = true;
            // Deleting the archive or renaming another file over it leaves the opened inode
            // intact. Truncating and rewriting it changes the very bytes being read.
            if (change == "delete") {
                fs::remove(zip);
            } else if (change == "rename") {
                fs::rename(other, zip);
            } else {
                std::ofstream(zip, std::ios::trunc) << test::ReadFile(other);
            }
        };
        const std::string line = handler.HandleArchive(zip, "", false);
        QVERIFY(changed);
        // No staging folder is left in root_ in any of the three outcomes.
        QCOMPARE(StagingLeft(root_), QStringList());
        if (outcome == "refused") {
            QVERIFY2(line.starts_with(zip + kCannotUnzipSuffix), line.c_str());
            QVERIFY(!fs::exists(in_ + "/a"));
            return;
        }
        QCOMPARE(QString::fromStdString(line), QString::fromStdString(zip) + kUnzipped);
        // Every entry must match its Noise bytes exactly, so the extraction used the original
        // archive throughout.
        for (const auto& item : items)
            QVERIFY(test::ReadFile(in_ + "/a/" + item.name) == item.data);
    }

    void watchedFolderGoes_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("said");
        QTest::newRow("removed") << "remove" << "removed";
        QTest::newRow("renamed") << "rename" << "renamed";
        QTest::newRow("unmounted") << "unmount" << "unmounted";
    }
    void watchedFolderGoes()
    {
        QFETCH(QString, how);
        QFETCH(QString, said);
        std::unique_ptr<Tmpfs> disk;
        if (how == "unmount") {
            // For the unmount case the watched folder itself is the mount point.
            disk = std::make_unique<Tmpfs>(in_, "size=1m");
            if (!disk->mounted())
                QSKIP("cannot mount a tmpfs (needs root)");
        }
        Monitor m;
        m.SetLogPath(log_);
        Lines lines;
        lines.attach(m);
        m.Start(in_, true);
        QTRY_COMPARE_WITH_TIMEOUT(lines.watching, 1, 10000);
        if (how == "remove")
            fs::remove_all(in_);
        else if (how == "rename")
            fs::rename(in_, root_ + "/elsewhere");
        else
            disk->Unmount();
        QTRY_COMPARE_WITH_TIMEOUT(lines.lost.size(), 1, 10000);
        QVERIFY2(lines.lost[0].contains(said) && lines.lost[0].contains(QString::fromStdString(in_)), qPrintable(lines.lost[0]));
        // The folder-lost message is also delivered as a list line.
        QVERIFY(lines.list.contains(lines.lost[0]));

        // Nothing keeps running once the folder is gone: a spinning thread
        // would take the whole second; sanitizer runtimes take a little.
        const double cpu = CpuSeconds();
        QTest::qWait(1000);
        QVERIFY2(CpuSeconds() - cpu < 0.3, qPrintable(QString::number(CpuSeconds() - cpu)));
        // Losing the folder does not deactivate the Monitor. Only Stop does.
        QVERIFY(m.IsActive());
        m.Stop();
        QTRY_COMPARE_WITH_TIMEOUT(lines.stopped, 1, 10000);
    }

    // The real per-user limit, lowered inside a private user namespace.
    void watchLimit_data()
    {
        QTest::addColumn<int>("foldersAtStart");
        QTest::addColumn<int>("foldersLater");
        QTest::newRow("reached at start") << 5 << 0;
        QTest::newRow("reached when folders arrive") << 1 << 3;
    }
    void watchLimit()
    {
        QFETCH(int, foldersAtStart);
        QFETCH(int, foldersLater);
        for (int i = 0; i < foldersAtStart; ++i)
            fs::create_directories(in_ + "/start" + std::to_string(i));
        const QString unshare = QStandardPaths::findExecutable("unshare");
        // "unshare -Ur true" succeeding shows private user namespaces are available to this user.
        if (unshare.isEmpty() || QProcess::execute(unshare, {"-Ur", "true"}) != 0)
            QSKIP("no private user namespaces here");
        WatchProcess watch;
        watch.Start({"--log", QString::fromStdString(log_), QString::fromStdString(in_)},
                    {unshare, "-Ur", "sh", "-c", "echo 3 > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\""});
        QVERIFY2(watch.WaitWatching(), qPrintable(watch.err()));
        for (int i = 0; i < foldersLater; ++i)
            fs::create_directories(in_ + "/later" + std::to_string(i));
        QVERIFY2(watch.WaitLine("max_user_watches"), qPrintable(watch.out()));
        // The limit must be reported once, not once for every folder that failed to get a watch.
        QCOMPARE(watch.Count("max_user_watches"), 1);
        const QString top = Drop("top.zip");
        QVERIFY2(watch.WaitLine(top + kUnzipped), qPrintable(watch.out()));
        const QString sub = Drop("sub.zip", in_ + (foldersLater ? "/later0" : "/start0"));
        if (foldersLater)  // the first new folder got a watch
            QVERIFY2(watch.WaitLine(sub + kUnzipped), qPrintable(watch.out()));
        QCOMPARE(watch.Terminate(), 0);
    }

    // A queue of 64 events cannot hold 200 arrivals: the watcher rescans,
    // and every archive is extracted exactly once.
    void queueOverflowLosesNoArchive()
    {
        WatchProcess watch;
        {
            Sysctl queue("/proc/sys/fs/inotify/max_queued_events");
            // The kernel reads this limit when an inotify instance is created. The watcher is
            // started while it is lowered, and it is restored as soon as the watcher is watching.
            if (!queue.Set("64"))
                QSKIP("cannot lower max_queued_events (needs root)");
            watch.Start({"--log", QString::fromStdString(log_), QString::fromStdString(in_)});
            const bool watching = watch.WaitWatching();
            queue.Restore();
            QVERIFY2(watching, qPrintable(watch.err()));
        }
        QStringList early;
        for (int i = 0; i < 3; ++i)
            early << Drop("early" + std::to_string(i) + ".zip");
        // Three ordinary arrivals first show the watcher works before the overflow.
        QVERIFY(watch.WaitFor([&] { return watch.Count(kUnzipped) == 3; }));

        const std::string bytes = test::ReadFile(Small("one.zip"));
        ::kill(watch.pid(), SIGSTOP);
        QStringList burst;
        for (int i = 0; i < 200; ++i) {
            const std::string path = in_ + "/burst" + std::to_string(i) + ".zip";
            QVERIFY(test::WriteFile(path, bytes));
            burst << QString::fromStdString(path);
        }
        ::kill(watch.pid(), SIGCONT);
        auto missing = [&] {
            QStringList left;
            for (const QString& path : early + burst) {
                // The trailing newline makes each match end at the line's end rather than match a
                // longer line.
                if (!watch.out().contains(path + kUnzipped + "\n"))
                    left << QFileInfo(path).fileName();
            }
            return QString::number(left.size()) + " not reported: " + left.join(" ") + "\n" + watch.err().right(3000);
        };
        // 3 early plus 200 burst archives gives 203 lines.
        QVERIFY2(watch.WaitFor([&] { return watch.Count(kUnzipped) >= 203; }, 120000), qPrintable(missing()));
        const QString last = Drop("last.zip");
        QVERIFY2(watch.WaitLine(last + kUnzipped), qPrintable(watch.out().right(2000)));
        QVERIFY2(watch.out().contains("Too many changes at once"), qPrintable(watch.out().left(2000)));
        for (const QString& path : early + burst + QStringList{last})
            QVERIFY2(watch.Count(path + kUnzipped + "\n") == 1, qPrintable(path));
        // 204 counts the 203 above plus last.zip. Any duplicate line from both the rescan and the
        // events would push this higher.
        QCOMPARE(watch.Count(kUnzipped), 204);
        QCOMPARE(watch.Count(kCannot), 0);
        QCOMPARE(watch.Terminate(), 0);
    }

    // The events that tell of the folder's removal are the ones an overflow
    // drops: the rescan must notice that the folder itself is gone.
    void folderRemovedWhileEventsOverflow()
    {
        WatchProcess watch;
        {
            Sysctl queue("/proc/sys/fs/inotify/max_queued_events");
            // A queue of 16 overflows after a few of the 50 files' events, so the events about the
            // folder's own removal are dropped.
            if (!queue.Set("16"))
                QSKIP("cannot lower max_queued_events (needs root)");
            watch.Start({"--log", QString::fromStdString(log_), QString::fromStdString(in_)});
            const bool watching = watch.WaitWatching();
            queue.Restore();
            QVERIFY2(watching, qPrintable(watch.err()));
        }
        ::kill(watch.pid(), SIGSTOP);
        for (int i = 0; i < 50; ++i)
            QVERIFY(test::WriteFile(in_ + "/f" + std::to_string(i) + ".txt", "x"));
        fs::remove_all(in_);
        ::kill(watch.pid(), SIGCONT);
        QVERIFY2(watch.WaitFor([&] { return watch.err().contains("The watched folder was removed"); }, 5000),
                 qPrintable(watch.err()));
    }

    // Killed mid-extraction: the staging folder stays and the target does not
    // appear; the next start clears the staging folder away and extracts the
    // archive again, whole.
    void sigkillDuringExtraction()
    {
        WatchProcess first;
        first.Start({"--log", QString::fromStdString(log_), QString::fromStdString(in_)});
        QVERIFY2(first.WaitWatching(), qPrintable(first.err()));
        Arrivals arrivals(in_);
        // The archive is written outside the folder and renamed in, so extraction starts from a
        // complete file. Waiting for the staging entry ensures the kill lands mid-extraction.
        QVERIFY(test::WriteFile(root_ + "/big.part", RawZip({ZeroBomb("zeros.bin", 256)})));
        fs::rename(root_ + "/big.part", in_ + "/big.zip");
        QVERIFY(arrivals.Wait(kStagingPrefix, 30000));
        first.Kill();
        const QStringList stale = StagingLeft(in_);
        QCOMPARE(stale.size(), 1);

        WatchProcess second;
        second.Start({"--log", QString::fromStdString(log_), QString::fromStdString(in_)});
        QVERIFY2(second.WaitWatching(), qPrintable(second.err()));
        // Checked right after the watching announcement, so the stale staging folder was cleared
        // before or during startup.
        QVERIFY(!StagingLeft(in_).contains(stale[0]));
        const QString big = QString::fromStdString(in_ + "/big.zip");
        QVERIFY2(second.WaitLine(big + kUnzipped), qPrintable(second.out()));
        // 256 << 20 = 268435456 bytes, the whole entry, not what the first run had written.
        QCOMPARE(fs::file_size(in_ + "/big/zeros.bin"), uintmax_t(256) << 20);
        const QString next = Drop("next.zip");
        QVERIFY2(second.WaitLine(next + kUnzipped), qPrintable(second.out()));
        QCOMPARE(second.Terminate(), 0);
        QCOMPARE(StagingLeft(in_), QStringList());
        // The target folder "big" was never created in place in the watched folder. It arrived
        // there only by rename.
        QVERIFY(!arrivals.Created("big"));
    }

    // Scripts read one line per change: a file name with a line break must
    // not give them a success line for an archive that was never extracted.
    void lineBreakInAnArchiveNameForgesNoLine()
    {
        WatchProcess watch;
        watch.Start({"--log", QString::fromStdString(log_), QString::fromStdString(in_)});
        QVERIFY2(watch.WaitWatching(), qPrintable(watch.err()));
        // The file starts with PK but is no archive. Its name embeds the success suffix and a line
        // break.
        QVERIFY(test::WriteFile(root_ + "/g.part", "PK, but no archive"));
        fs::rename(root_ + "/g.part", in_ + "/x.zip : Unzipped\nq.zip");
        const QString next = Drop("next.zip");
        QVERIFY2(watch.WaitLine(next + kUnzipped), qPrintable(watch.out()));
        QCOMPARE(watch.Terminate(), 0);
        const QString folder = QString::fromStdString(in_ + "/");
        // Both stdout and the log file are checked. Log lines starting with "Monitoring " are left
        // out.
        QStringList lines = watch.out().split('\n', Qt::SkipEmptyParts);
        for (const std::string& l : [&] {
                 std::vector<std::string> logLines;
                 std::istringstream log(test::ReadFile(log_));
                 for (std::string line; std::getline(log, line);)
                     logLines.push_back(line);
                 return logLines;
             }()) {
            if (!l.starts_with("Monitoring "))
                lines << QString::fromStdString(l);
        }
        QStringList forged;
        for (const QString& line : lines) {
            // Every other line must start with the folder path. A line starting with "q.zip" or
            // equal to a success line for x.zip counts as forged.
            if (!line.startsWith(folder) || line == folder + "x.zip" + kUnzipped)
                forged << line;
        }
        QVERIFY2(forged.isEmpty(), qPrintable(forged.join("\n")));
    }

    // One line per hostile archive, and the watcher goes on.
    void hostileArchivesDoNotStopTheWatcher()
    {
        Monitor m;
        m.SetLogPath(log_);
        Lines lines;
        lines.attach(m);
        m.Start(in_, true);
        QTRY_COMPARE_WITH_TIMEOUT(lines.watching, 1, 10000);
        // One stored entry of 100000 bytes plus 99 copies under new names. Each copy has
        // shareLocalOf set to 0, the first entry's index.
        std::vector<RawEntry> bomb {Stored("a", std::string(100000, 'A'))};
        for (int i = 1; i < 100; ++i) {
            bomb.push_back(bomb[0]);
            bomb.back().name = "copy" + std::to_string(i);
            bomb.back().shareLocalOf = 0;
        }
        // An overlapping bomb, a text file beginning with PK, an archive cut after 40 bytes, and
        // one whose recorded CRC has its low bit flipped.
        const std::vector<std::pair<std::string, std::string>> hostile {
            {"bomb.zip", RawZip(bomb)},
            {"text.zip", "PK, but only text\n"},
            {"truncated.zip", RawZip({Stored("a.txt", "aaaa")}).substr(0, 40)},
            {"crc.zip", [] { RawEntry e = Stored("a.txt", "aaaa"); e.crc ^= 1; return RawZip({e}); }()},
        };
        QStringList expected;
        for (const auto& [name, bytes] : hostile) {
            QVERIFY(test::WriteFile(root_ + "/" + name, bytes));
            fs::rename(root_ + "/" + name, in_ + "/" + name);
            expected << QString::fromStdString(in_ + "/" + name) + kCannot;
        }
        expected << Drop("good.zip") + kUnzipped;
        // Five lines are expected: one refusal for each hostile archive, then good.zip's success.
        QTRY_COMPARE_WITH_TIMEOUT(lines.change.size(), int(expected.size()), 20000);
        for (const QString& start : expected) {
            const auto matches = std::count_if(lines.change.begin(), lines.change.end(),
                                               [&](const QString& l) { return l.startsWith(start); });
            QVERIFY2(matches == 1, qPrintable(start + "\n" + lines.change.join("\n")));
        }
        // No staging is left, and good.zip was extracted with its one file.
        QCOMPARE(StagingLeft(in_), QStringList());
        QCOMPARE(test::ListFiles(in_ + "/good"), std::vector<std::string>{"s.txt"});
        m.Stop();
        QTRY_COMPARE_WITH_TIMEOUT(lines.stopped, 1, 10000);
    }
};

// Runs the tests under a QCoreApplication. Its event loop, spun by QTRY_ and qWait, delivers the
// Monitor's signals to Lines.
QTEST_GUILESS_MAIN(TestHostileFaults)
#include "tst_hostile_faults.moc"

// Monitoring from Start to Stop with real inotify and real extraction, and
// the headless program as a user runs it.
#include <QtTest>

#include <signal.h>

#include <filesystem>

#include "InflightNote.h"
#include "Monitor.h"
#include "TestSupport.h"

using namespace bf;
namespace fs = std::filesystem;

namespace {

// Splits the log on CRLF, the line ending the log is expected to use. A trailing fragment without
// CRLF is kept with an "UNTERMINATED:" prefix, so any comparison against it fails visibly instead
// of quietly matching.
std::vector<std::string> LogLines(const std::string& path)
{
    std::vector<std::string> lines;
    const std::string text = test::ReadFile(path);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back("UNTERMINATED:" + text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// True when p is a prefix of s, because rfind anchored at position 0 checks only that position.
bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Searches the whole tree for an entry whose name starts with ".brackenfold-staging-". Any
// iteration error, including a missing root, ends the search with false.
bool HasStaging(const std::string& root)
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename().string().rfind(".brackenfold-staging-", 0) == 0)
            return true;
    return false;
}

// Counts or collects each Monitor signal so tests can poll them with the QTRY_ macros. The
// connections use this as their context object, so each lambda runs in this object's thread.
struct Lines : QObject {
    QStringList change, list;
    int unavailable = 0, stopped = 0, watching = 0, logFailed = 0;
    void attach(Monitor& m)
    {
        connect(&m, &Monitor::changeLine, this, [this](const QByteArray& l) { change << QString::fromUtf8(l); });
        connect(&m, &Monitor::listLine, this, [this](const QByteArray& l) { list << QString::fromUtf8(l); });
        connect(&m, &Monitor::folderUnavailable, this, [this] { ++unavailable; });
        connect(&m, &Monitor::stopped, this, [this] { ++stopped; });
        connect(&m, &Monitor::watching, this, [this] { ++watching; });
        connect(&m, &Monitor::logFailed, this, [this] { ++logFailed; });
    }
};

}  // namespace

class TestMonitor : public QObject {
    Q_OBJECT
    test::IsolatedHome* home_ = nullptr;
    // Recreated for every test by init(), so each test starts with empty in/ and out/ folders and
    // its own log path.
    QTemporaryDir* tmp_ = nullptr;
    // root_ is the watched folder. outside_ lies in the same temporary directory, so fs::rename
    // into root_ stays a rename on one filesystem.
    std::string root_, outside_, log_;

    // Builds an archive outside the folder and renames it in, as a browser's
    // finished download arrives.
    std::string dropArchive(const std::string& name, const std::vector<test::ZipItem>& items)
    {
        const std::string staged = outside_ + name;
        // A failed build returns an empty path, and nothing is moved.
        if (!test::MakeZip(staged, items))
            return {};
        fs::rename(staged, root_ + name);
        return root_ + name;
    }

private slots:
    void init()
    {
        home_ = new test::IsolatedHome;
        tmp_ = new QTemporaryDir;
        root_ = tmp_->path().toStdString() + "/in/";
        outside_ = tmp_->path().toStdString() + "/out/";
        log_ = tmp_->path().toStdString() + "/log.txt";
        fs::create_directories(root_);
        fs::create_directories(outside_);
    }
    void cleanup()
    {
        delete tmp_;
        // Deleted in reverse order of creation.
        delete home_;
    }

    void startArchiveStopLinesAndLog()
    {
        Monitor m;
        m.SetLogPath(log_);
        Lines lines;
        lines.attach(m);
        m.Start(root_, true);
        // Nothing is dropped before the watching signal arrives.
        QTRY_COMPARE_WITH_TIMEOUT(lines.watching, 1, 10000);
        const std::string path = dropArchive("photos.zip", {{"docs/a.txt", "alpha"}, {"b.txt", "beta"}});
        QTRY_COMPARE_WITH_TIMEOUT(lines.change.size(), 1, 20000);
        QCOMPARE(lines.change[0].toStdString(), path + " : Unzipped");
        // The archive entry docs/a.txt lands as photos/a.txt. Extraction goes into a folder named
        // after the archive, and the test expects the entry's own folder to be dropped.
        QCOMPARE(test::ReadFile(root_ + "photos/a.txt"), std::string("alpha"));
        QCOMPARE(test::ReadFile(root_ + "photos/b.txt"), std::string("beta"));
        m.Stop();
        QTRY_COMPARE_WITH_TIMEOUT(lines.stopped, 1, 10000);
        const auto log = LogLines(log_);
        QCOMPARE(log.size(), size_t(3));
        // "Monitoring Started at" has 21 characters, so index 21 is the first one after it. The
        // size check asks for at least two characters beyond the prefix, and the first of them
        // must not be a space.
        QVERIFY(StartsWith(log[0], "Monitoring Started at") && log[0].size() > 22 && log[0][21] != ' ');
        QVERIFY(StartsWith(log[1], path + " : Unzipped at "));
        QVERIFY(StartsWith(log[2], "Monitoring Stopped at"));
        // A normal run emits no list lines.
        QVERIFY(lines.list.isEmpty());
    }

    // Files the program extracts are not work: a nested archive extracted into
    // the watched folder is not extracted again.
    void extractedFilesDoNotTriggerWork_data()
    {
        QTest::addColumn<bool>("sameFolder");
        QTest::newRow("into the same folder") << true;
        QTest::newRow("into a new sub-folder") << false;
    }
    void extractedFilesDoNotTriggerWork()
    {
        QFETCH(bool, sameFolder);
        // With SameFolder the contents go straight into root_, otherwise into root_/outer/.
        const std::string target = sameFolder ? root_ : root_ + "outer/";
        Monitor m;
        m.SetLogPath(log_);
        m.SetExtractOption(sameFolder ? ExtractOption::SameFolder : ExtractOption::NewSubfolder);
        Lines lines;
        lines.attach(m);
        m.Start(root_, true);
        QTRY_COMPARE_WITH_TIMEOUT(lines.watching, 1, 10000);
        std::string inner;
        {
            const std::string p = outside_ + "inner.zip";
            QVERIFY(test::MakeZip(p, {{"deep.txt", "deep"}}));
            // The bytes of the inner archive built here become an entry of outer.zip.
            inner = test::ReadFile(p);
        }
        dropArchive("outer.zip", {{"inner.zip", inner, 0}, {"sub/readme.txt", "r"}});
        QTRY_COMPARE_WITH_TIMEOUT(lines.change.size(), 1, 20000);
        // inner.zip itself was extracted as a plain file.
        QVERIFY(fs::exists(target + "inner.zip"));
        // Anything after the extraction is reported in order, so a later
        // arrival proves nothing was queued for inner.zip.
        dropArchive("later.zip", {{"l.txt", "l"}});
        QTRY_COMPARE_WITH_TIMEOUT(lines.change.size(), 2, 20000);
        QVERIFY(lines.change[1].endsWith("later.zip : Unzipped"));
        // Neither the nested archive's content nor a folder for it appears, so inner.zip was never
        // extracted.
        QVERIFY(!fs::exists(target + "deep.txt"));
        QVERIFY(!fs::exists(target + "inner"));
        m.Stop();
        QTRY_COMPARE_WITH_TIMEOUT(lines.stopped, 1, 10000);
    }

    // A run killed during an extraction left a note of the archive: the next
    // start extracts it, though nothing about the archive changes.
    void archiveCutShortIsExtractedAtTheNextStart()
    {
        QVERIFY(test::MakeZip(root_ + "cut.zip", {{"c.txt", "cut"}}));
        // The note is written before Start, standing for a previous run that died during an
        // extraction.
        InflightNote(root_).Set(root_ + "cut.zip");
        Monitor m;
        m.SetLogPath(log_);
        Lines lines;
        lines.attach(m);
        m.Start(root_, true);
        // The recovered archive is reported as a list line, not a change line.
        QTRY_COMPARE_WITH_TIMEOUT(lines.list.size(), 1, 20000);
        QCOMPARE(lines.list[0].toStdString(), root_ + "cut.zip : Unzipped");
        QCOMPARE(test::ReadFile(root_ + "cut/c.txt"), std::string("cut"));
        // A completed extraction clears the note.
        QVERIFY(InflightNote(root_).Take().empty());
        m.Stop();
        QTRY_COMPARE_WITH_TIMEOUT(lines.stopped, 1, 10000);
    }

    void missingFolderSaysSoAndStopStillLogs()
    {
        Monitor m;
        m.SetLogPath(log_);
        Lines lines;
        lines.attach(m);
        m.Start(root_ + "missing", true);
        QTRY_COMPARE_WITH_TIMEOUT(lines.unavailable, 1, 5000);
        // The monitor stays active while the folder is missing, so Stop still has a run to end.
        QVERIFY(m.IsActive());
        m.Stop();
        QTRY_COMPARE_WITH_TIMEOUT(lines.stopped, 1, 5000);
        const auto log = LogLines(log_);
        // Two lines: the start line and the stop line.
        QCOMPARE(log.size(), size_t(2));
        QVERIFY(StartsWith(log[1], "Monitoring Stopped at"));
    }

    // A Start while the previous run winds down begins once it has ended; the
    // archive is extracted once.
    void restartWaitsForTheOldRun()
    {
        Monitor m;
        m.SetLogPath(log_);
        Lines lines;
        lines.attach(m);
        // Start, Stop and Start are issued back to back, without waiting for the first run's
        // stopped signal.
        m.Start(root_, true);
        m.Stop();
        m.Start(root_, true);
        QTRY_COMPARE_WITH_TIMEOUT(lines.stopped, 1, 10000);
        // The second run's watching signal follows the first run's stopped signal.
        QTRY_COMPARE_WITH_TIMEOUT(lines.watching, 2, 10000);
        dropArchive("once.zip", {{"x.txt", "x"}});
        QTRY_COMPARE_WITH_TIMEOUT(lines.change.size(), 1, 20000);
        m.Stop();
        QTRY_COMPARE_WITH_TIMEOUT(lines.stopped, 2, 10000);
        // After the final stop there is still exactly one change line, so the two runs did not
        // both extract once.zip.
        QCOMPARE(lines.change.size(), 1);
    }

    void logFailureIsShownOnceAndMonitoringGoesOn()
    {
        Monitor m;
        // The log's folder does not exist, so every log write fails.
        m.SetLogPath(tmp_->path().toStdString() + "/no/such/dir/log.txt");
        Lines lines;
        lines.attach(m);
        m.Start(root_, true);
        QTRY_COMPARE_WITH_TIMEOUT(lines.watching, 1, 10000);
        dropArchive("a.zip", {{"a.txt", "a"}});
        dropArchive("b.zip", {{"b.txt", "b"}});
        QTRY_COMPARE_WITH_TIMEOUT(lines.change.size(), 2, 20000);
        // Several writes fail, yet logFailed fires once, and a single list line explains it.
        QCOMPARE(lines.logFailed, 1);
        QCOMPARE(lines.list.size(), 1);
        QVERIFY(lines.list[0].contains("Cannot write the log"));
        m.Stop();
        QTRY_COMPARE_WITH_TIMEOUT(lines.stopped, 1, 10000);
    }

    void commandLineUsage_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expected");
        QTest::newRow("help") << QStringList {"--help"} << 0 << "Usage: brackenfold-watch";
        QTest::newRow("version") << QStringList {"--version"} << 0 << "brackenfold-watch 0.";
        QTest::newRow("unknown option") << QStringList {"--bogus", "/tmp"} << 2 << "unknown option '--bogus'";
        QTest::newRow("no folder") << QStringList {} << 2 << "no FOLDER given";
        QTest::newRow("two folders") << QStringList {"/tmp", "/var"} << 2 << "exactly one FOLDER";
        QTest::newRow("log without file") << QStringList {"--log"} << 2 << "--log needs a FILE";
        QTest::newRow("missing folder") << QStringList {"/nonexistent/folder"} << 2 << "Please Check that Folder Exists";
    }
    void commandLineUsage()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, expected);
        QProcess p;
        // Every run that could start monitoring gets --log pointing into the temporary tree. Runs
        // that already name --log, or only print help or version, are left as given.
        if (!args.contains("--log") && !args.contains("--help") && !args.contains("--version"))
            args.prepend(QString::fromStdString(log_)), args.prepend("--log");
        p.start(WATCH_BINARY, args);
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        // Help and version exit with 0, and every usage error, including a missing folder, exits
        // with 2.
        QCOMPARE(p.exitCode(), status);
        // The text may go to either stream, so both are searched.
        const QString out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
        QVERIFY2(out.contains(expected), qPrintable(out));
    }

    void headlessSaysWhenTheFolderGoes()
    {
        QProcess p;
        p.start(WATCH_BINARY, {"--log", QString::fromStdString(log_), QString::fromStdString(root_)});
        QVERIFY(p.waitForStarted());
        QByteArray err;
        // readAllStandardError consumes what it returns, so err accumulates across polls until
        // "watching" shows up.
        QTRY_VERIFY_WITH_TIMEOUT((err += p.readAllStandardError()).contains("watching"), 10000);
        fs::remove_all(root_);
        QVERIFY(p.waitForFinished(10000));
        // Losing the watched folder ends the process with status 1 and a message on stderr.
        QCOMPARE(p.exitCode(), 1);
        err += p.readAllStandardError();
        QVERIFY2(err.contains("The watched folder was removed"), err.constData());
        const auto log = LogLines(log_);
        // Only the start line and the stop line are in the log.
        QCOMPARE(log.size(), size_t(2));
        QVERIFY(StartsWith(log[1], "Monitoring Stopped at"));
    }

    // Load: a tree of 10,000 folders and 1,000 archives within a second.
    // Nothing is lost and memory stays bounded.
    void loadOfFoldersAndArchives()
    {
        // Builds 100 t-folders, each with 100 u-folders.
        for (int i = 0; i < 100; ++i)
            for (int j = 0; j < 100; ++j)
                fs::create_directories(root_ + "t" + std::to_string(i) + "/u" + std::to_string(j));
        QVERIFY(test::MakeZip(outside_ + "model.zip", {{"f.txt", "payload"}}));
        const std::string model = test::ReadFile(outside_ + "model.zip");
        for (int i = 0; i < 1000; ++i)
            test::WriteFile(outside_ + "b" + std::to_string(i) + ".zip", model);

        QProcess p;
        p.start(WATCH_BINARY, {"--log", QString::fromStdString(log_), QString::fromStdString(root_)});
        QVERIFY(p.waitForStarted());
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += p.readAllStandardError()).contains("watching"), 30000);
        // 100 t-folders, plus 10,000 u-folders, plus root_ itself gives 10101.
        QVERIFY2(err.contains("(10101 folders)"), err.constData());
        for (int i = 0; i < 1000; ++i) {
            const std::string name = "b" + std::to_string(i) + ".zip";
            // Odd i goes deep and even i goes to the top. For example, i = 1 lands in t1/u1/b1.zip
            // and i = 2 in root_/b2.zip. i % 97 stays below 100, so the target u-folder always
            // exists.
            const std::string to = i % 2 ? root_ + "t" + std::to_string(i % 100) + "/u" + std::to_string(i % 97) + "/" + name
                                         : root_ + name;
            fs::rename(outside_ + name, to);
        }
        QByteArray out;
        // Stdout is drained into out on each poll. The wait ends at 1000 reported lines or after
        // two minutes.
        QTRY_VERIFY_WITH_TIMEOUT((out += p.readAllStandardOutput()).count(" : Unzipped\n") >= 1000, 120000);
        // Exactly 1000 newlines means stdout held nothing but the archive lines.
        QCOMPARE(out.count('\n'), 1000);
        QCOMPARE(out.count(" : Unzipped\n"), 1000);
        const QByteArray status = test::ReadFile("/proc/" + std::to_string(p.processId()) + "/status").c_str();
        const qsizetype at = status.indexOf("VmHWM:");
        QVERIFY(at >= 0);
        // VmHWM is the process's peak resident size in kB. "VmHWM:" is 6 characters, so the number
        // starts right after them once whitespace is trimmed.
        const long peakKb = status.mid(at + 6).trimmed().split(' ').first().toLong();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // Sanitizer builds keep shadow memory and quarantines: their size says nothing.
        QVERIFY2(peakKb < 64 * 1024, qPrintable(QString::number(peakKb)));
#endif
        // Spot check of a deep arrival: b1.zip from the i = 1 case above.
        QCOMPARE(test::ReadFile(root_ + "t1/u1/b1/f.txt"), std::string("payload"));
        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
        QVERIFY(p.waitForFinished(20000));
        // SIGTERM counts as a normal shutdown with status 0.
        QCOMPARE(p.exitCode(), 0);
    }

    // The headless program as a script uses it: lines on stdout, SIGTERM
    // abandons the extraction in flight without leaving partial files.
    void headlessRunAndSigterm()
    {
        const std::string big = outside_ + "big.zip";
        // A single entry of 400 MiB (400 << 20 bytes) keeps extraction busy long enough to
        // interrupt it.
        QVERIFY(test::MakeZip(big, {{"zeros.bin", std::string(size_t(400) << 20, '\0')}}));
        QProcess p;
        p.start(WATCH_BINARY, {"--log", QString::fromStdString(log_), QString::fromStdString(root_)});
        QVERIFY(p.waitForStarted());
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += p.readAllStandardError()).contains("watching"), 10000);
        QVERIFY(test::MakeZip(outside_ + "small.zip", {{"s.txt", "small"}}));
        // cp writes the archive in place rather than renaming it in, and it must still be reported
        // once complete.
        QProcess::execute("cp", {QString::fromStdString(outside_ + "small.zip"), QString::fromStdString(root_)});
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += p.readAllStandardOutput()).contains("small.zip : Unzipped\n"), 20000);
        // Stdout holds exactly this one newline-terminated line.
        QCOMPARE(out, QByteArray::fromStdString(root_ + "small.zip : Unzipped\n"));
        fs::rename(big, root_ + "big.zip");
        // SIGTERM is sent only once a staging folder exists or the result has already been
        // published.
        QTRY_VERIFY_WITH_TIMEOUT(HasStaging(root_) || fs::exists(root_ + "big"), 20000);
        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        // No staging folder survives the shutdown.
        QVERIFY(!HasStaging(root_));
        // Either the extraction had finished, complete, or nothing of it is there.
        if (fs::exists(root_ + "big"))
            QCOMPARE(fs::file_size(root_ + "big/zeros.bin"), uintmax_t(400) << 20);
        const auto log = LogLines(log_);
        QVERIFY(log.size() >= 3);
        QVERIFY(StartsWith(log[0], "Monitoring Started at"));
        // The log order is start, then small.zip, then the stop line at index 2.
        QVERIFY(StartsWith(log[1], root_ + "small.zip : Unzipped at "));
        QVERIFY(StartsWith(log[2], "Monitoring Stopped at"));
    }
};

QTEST_GUILESS_MAIN(TestMonitor)
#include "tst_monitor.moc"

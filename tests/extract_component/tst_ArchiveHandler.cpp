// The archive handler on real files: which files are extracted, where, what
// line comes back, what the pending list is told, and how it waits for a
// writer and stops on Cancel.
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "ArchiveHandler.h"
#include "TestSupport.h"

using namespace bf;
namespace fs = std::filesystem;

namespace QTest {
// Specializes QTest's printer for std::string so a failed QCOMPARE on the handler's result lines
// shows both texts. It does this by handing the bytes to the QByteArray printer.
template<>
char* toString(const std::string& text)
{
    return toString(QByteArray::fromStdString(text));
}
}  // namespace QTest

namespace {

using test::Item;

// Logs each pending-list notification as "add <path>" or "remove <path>" in the order it arrives.
// The tests can then compare the whole sequence at once against an expected QStringList.
class RecordingPending : public PendingList {
public:
    void AddPendingArchive(const std::string& path) override { calls << "add " + QString::fromStdString(path); }
    void RemovePendingArchive(const std::string& path) override { calls << "remove " + QString::fromStdString(path); }
    QStringList calls;
};

// The fixed middle of every failure line. For example, an empty /t/a.zip yields "/t/a.zip : Cannot
// Unzip, Error:File Size =0", which is the path, then this text, then the reason.
const std::string kCannot = " : Cannot Unzip, Error:";

// Turns test::ListFiles output into a QStringList so that QCOMPARE can print the entries that
// differ, in the order ListFiles gives them.
QStringList Files(const std::string& folder)
{
    QStringList out;
    for (const std::string& f : test::ListFiles(folder))
        out << QString::fromStdString(f);
    return out;
}

// Makes the file the row names; false when a fixture is missing.
bool MakeFixture(const std::string& path, const QString& content)
{
    // "missing" creates nothing and still reports success, so the row runs against a path that
    // does not exist.
    if (content == "missing")
        return true;
    if (content == "zip")
        return test::MakeZip(path, {Item("x.txt", "X")});
    if (content == "encrypted")
        return test::MakeZip(path, {Item("x.txt", "X", 8, "secret")});
    // Copies the archive named after "peer:" from the folder test::PeerArchiveDir gives. An empty
    // folder name, or a failed copy, returns false so the row is skipped. The error_code overload
    // of copy_file reports failure by returning false instead of throwing.
    if (content.startsWith("peer:")) {
        const std::string peer = test::PeerArchiveDir();
        if (peer.empty())
            return false;
        std::error_code ec;
        return fs::copy_file(peer + "/" + content.mid(5).toStdString(), path, ec);
    }
    // Writes everything after "text:" verbatim, so a bare "text:" leaves a zero-byte file.
    if (content.startsWith("text:"))
        return test::WriteFile(path, content.mid(5).toStdString());
    // Any other content word is unknown, and the caller turns the false into a skip.
    return false;
}

// Closes a writer's descriptor and stops the handler however a test ends,
// so a failed check never leaves the handler waiting out its time limit.
struct HeldWriter {
    // -1 means no descriptor is held.
    int fd = -1;
    ArchiveHandler* handler = nullptr;
    // Resets fd after closing, so a second call does nothing. The destructor can therefore call it
    // again after a test has already closed the file.
    void Close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // Closes before cancelling, so a handler still waiting on the writer sees both the file
    // released and the stop request.
    ~HeldWriter()
    {
        Close();
        if (handler)
            handler->Cancel();
    }
};

// Loops because write() may accept fewer bytes than asked. It returns false on a zero or negative
// count instead of retrying.
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

class TestArchiveHandler : public QObject {
    Q_OBJECT

private slots:
    void handle_data();
    void handle();
    void targetFolder_data();
    void targetFolder();
    void overwrite_data();
    void overwrite();
    void blankPathIsIgnored();
    void writerHoldingFileDelaysExtraction();
    void cancelDuringWaitReturnsPromptly();
    void cancelDuringExtractionLeavesNothing();

private:
    test::IsolatedHome home_;
};

// Each row names the file, its content word for MakeFixture, the ExtractOption, and the expected
// line kind. It also gives the pending verbs, which handle() suffixes with the path, plus the
// folder to list and its expected files.
void TestArchiveHandler::handle_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("content");
    QTest::addColumn<int>("option");
    QTest::addColumn<QString>("outcome");  // unzipped, size0, none, cannot
    QTest::addColumn<QString>("reason");   // part of the failure reason
    QTest::addColumn<QStringList>("pending");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("files");

    const QStringList removed {"remove"};
    const QStringList added {"add"};
    const QStringList x {"x.txt"};
    // The first four rows put zip bytes under differently cased and different extensions. Each is
    // extracted, so the name alone does not decide whether a file is handled.
    QTest::newRow("upper-case ZIP") << "a.ZIP" << "zip" << 1 << "unzipped" << "" << removed << "a" << x;
    QTest::newRow("mixed-case Zip") << "a.Zip" << "zip" << 1 << "unzipped" << "" << removed << "a" << x;
    QTest::newRow("lower-case zip") << "a.zip" << "zip" << 1 << "unzipped" << "" << removed << "a" << x;
    QTest::newRow("gzip name beginning with PK") << "a.gzip" << "zip" << 1 << "unzipped" << "" << removed << "a" << x;
    // The same .gzip name with bytes that do not start with PK gives no line, no pending calls and
    // no folder.
    QTest::newRow("gzip name with other bytes") << "a.gzip" << "text:GZ" << 1 << "none" << "" << QStringList() << "a" << QStringList();
    // Option 2 extracts beside the archive, so listing "." shows the archive and its entry
    // together.
    QTest::newRow("same folder option") << "a.zip" << "zip" << 2 << "unzipped" << "" << removed << "." << QStringList {"a.zip", "x.txt"};
    // A zero-byte .zip is reported with "File Size =0" and is added to the pending list rather
    // than removed. The zero-byte .txt row also gets an add, but its returned line is empty.
    QTest::newRow("empty zip waits") << "a.zip" << "text:" << 1 << "size0" << "" << added << "a" << QStringList();
    QTest::newRow("empty text file waits") << "notes.txt" << "text:" << 1 << "none" << "" << added << "notes" << QStringList();
    QTest::newRow("text file is ignored") << "notes.txt" << "text:PK hello" << 1 << "none" << "" << QStringList() << "notes" << QStringList();
    QTest::newRow("zip name with other bytes") << "a.zip" << "text:hello world" << 1 << "none" << "" << QStringList() << "a" << QStringList();
    QTest::newRow("missing file") << "gone.zip" << "missing" << 1 << "none" << "" << QStringList() << "gone" << QStringList();
    // A lower-case "pk" start still counts as a signature. The file is then treated as an archive
    // that fails, with an empty reason that matches any text.
    QTest::newRow("small pk counts as a signature") << "a.zip" << "text:pk, then nothing of a zip" << 1 << "cannot" << "" << removed << "a" << QStringList();
    QTest::newRow("RAR archive named zip") << "a.zip" << "peer:la-rar4-renamed.zip" << 1 << "cannot" << "not a zip" << removed << "a" << QStringList();
    QTest::newRow("damaged archive") << "a.zip" << "peer:lz-testfile-truncated.zip" << 1 << "cannot" << "" << removed << "a" << QStringList();
    QTest::newRow("encrypted archive") << "a.zip" << "encrypted" << 1 << "cannot" << "password" << removed << "a" << QStringList();
    QTest::newRow("unsupported method") << "a.zip" << "peer:la-xz-multi.zip" << 1 << "cannot" << "unsupported" << removed << "a" << QStringList();
}

void TestArchiveHandler::handle()
{
    QFETCH(QString, file);
    QFETCH(QString, content);
    QFETCH(int, option);
    QFETCH(QString, outcome);
    QFETCH(QString, reason);
    QFETCH(QStringList, pending);
    QFETCH(QString, target);
    QFETCH(QStringList, files);

    QTemporaryDir dir;
    // Every row gets a fresh QTemporaryDir, so folders extracted by earlier rows never show up in
    // the listing.
    const std::string path = dir.path().toStdString() + "/" + file.toStdString();
    if (!MakeFixture(path, content))
        QSKIP("fixture not available");

    RecordingPending list;
    ArchiveHandler handler(list, nullptr);
    handler.SetOption(static_cast<ExtractOption>(option));
    // An empty second argument means no destination is given, and false leaves existing files in
    // place, as the targetFolder and overwrite tests show.
    const std::string line = handler.HandleArchive(path, "", false);

    if (outcome == "unzipped")
        QCOMPARE(line, path + " : Unzipped");
    else if (outcome == "size0")
        QCOMPARE(line, path + kCannot + "File Size =0");
    else if (outcome == "none")
        QCOMPARE(line, std::string());
    else {
        // rfind(prefix, 0) == 0 is a starts-with test. The size check demands at least one
        // character of reason after the prefix.
        QVERIFY2(line.rfind(path + kCannot, 0) == 0 && line.size() > path.size() + kCannot.size(), line.c_str());
        QVERIFY2(QString::fromStdString(line).contains(reason, Qt::CaseInsensitive), line.c_str());
    }
    // Rebuilds RecordingPending's format: the verb "remove" and path /t/a.zip become "remove
    // /t/a.zip".
    QStringList expectedCalls;
    for (const QString& call : pending)
        expectedCalls << call + " " + QString::fromStdString(path);
    QCOMPARE(list.calls, expectedCalls);
    // The target folder is relative to the temporary folder. Rows with "none" or "cannot" expect
    // nothing there.
    QCOMPARE(Files(dir.path().toStdString() + "/" + target.toStdString()), files);
}

void TestArchiveHandler::targetFolder_data()
{
    // Each row gives an archive path, the option, an optional destination, and the folder where
    // x.txt should appear.
    QTest::addColumn<QString>("archive");      // relative to a fresh folder
    QTest::addColumn<int>("option");
    QTest::addColumn<QString>("destination");  // relative; empty: none given
    QTest::addColumn<QString>("target");       // relative; empty: nothing extracted

    QTest::newRow("new subfolder named after the archive") << "photos.zip" << 1 << "" << "photos";
    // The folder name is cut at the last dot only, so "a.b.zip" becomes "a.b", not "a".
    QTest::newRow("cut at the last dot") << "a.b.zip" << 1 << "" << "a.b";
    QTest::newRow("same folder keeps the archive's folder") << "sub/x.zip" << 2 << "" << "sub";
    // The last dot of the whole path falls in the folder name. Cutting there turns
    // root/in.box/archivezip into root/in.
    QTest::newRow("dot only in a folder name") << "in.box/archivezip" << 1 << "" << "in";
    // Without any dot, no target folder can be derived. The row expects an empty line, no pending
    // calls, and the archive left alone.
    QTest::newRow("no dot anywhere") << "archivezip" << 1 << "" << "";
    QTest::newRow("given destination used unchanged") << "photos.zip" << 1 << "given/place" << "given/place";
}

void TestArchiveHandler::targetFolder()
{
    QFETCH(QString, archive);
    QFETCH(int, option);
    QFETCH(QString, destination);
    QFETCH(QString, target);

    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    // The "no dot anywhere" row needs a dot-free temporary path. Otherwise the cut would fall
    // inside root and a target would be found after all.
    if (target.isEmpty() && root.find('.') != std::string::npos)
        QSKIP("the temporary folder's path holds a dot");
    const std::string path = root + "/" + archive.toStdString();
    fs::create_directories(fs::path(path).parent_path());
    QVERIFY(test::MakeZip(path, {Item("docs/x.txt", "X")}));

    RecordingPending list;
    ArchiveHandler handler(list, nullptr);
    handler.SetOption(static_cast<ExtractOption>(option));
    // An empty destination column maps to an empty string. A non-empty one becomes an absolute
    // path under root and is expected to be used exactly as given.
    const std::string given = destination.isEmpty() ? std::string() : root + "/" + destination.toStdString();
    const std::string line = handler.HandleArchive(path, given, false);

    if (target.isEmpty()) {
        QCOMPARE(line, std::string());
        QVERIFY(list.calls.isEmpty());
        // Only the archive itself may remain in root, which shows that no folder was created.
        QCOMPARE(Files(root), QStringList {archive});
        return;
    }
    QCOMPARE(line, path + " : Unzipped");
    QCOMPARE(test::ReadFile(root + "/" + target.toStdString() + "/x.txt"), std::string("X"));
}

void TestArchiveHandler::overwrite_data()
{
    QTest::addColumn<bool>("overwrite");
    QTest::addColumn<QByteArray>("kept");

    // false stands for an added archive and keeps a same-named file. true stands for a modified
    // one and replaces it.
    QTest::newRow("added archive keeps an existing file") << false << QByteArray("old");
    QTest::newRow("modified archive replaces an existing file") << true << QByteArray("new");
}

void TestArchiveHandler::overwrite()
{
    QFETCH(bool, overwrite);
    QFETCH(QByteArray, kept);

    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    const std::string path = root + "/a.zip";
    QVERIFY(test::MakeZip(path, {Item("same.txt", "new"), Item("other.txt", "other")}));
    // The file is placed in root/a, the folder the handler uses by default for a.zip. The
    // colliding same.txt is therefore already there when extraction starts.
    fs::create_directories(root + "/a");
    QVERIFY(test::WriteFile(root + "/a/same.txt", "old"));

    RecordingPending list;
    ArchiveHandler handler(list, nullptr);
    QCOMPARE(handler.HandleArchive(path, "", overwrite), path + " : Unzipped");
    QCOMPARE(QByteArray::fromStdString(test::ReadFile(root + "/a/same.txt")), kept);
    QCOMPARE(test::ReadFile(root + "/a/other.txt"), std::string("other"));
    // other.txt is extracted either way, and no extra files appear beside the two.
    QCOMPARE(Files(root + "/a"), (QStringList {"other.txt", "same.txt"}));
}

void TestArchiveHandler::blankPathIsIgnored()
{
    RecordingPending list;
    ArchiveHandler handler(list, nullptr);
    // Both an empty path and a blank-only path return an empty line and notify nothing.
    QCOMPARE(handler.HandleArchive("", "", false), std::string());
    QCOMPARE(handler.HandleArchive("   ", "", false), std::string());
    QVERIFY(list.calls.isEmpty());
}

void TestArchiveHandler::writerHoldingFileDelaysExtraction()
{
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    // A 300 KiB entry makes the archive large enough that its first half is clearly an incomplete
    // file.
    const std::string big(300 * 1024, 'b');
    QVERIFY(test::MakeZip(root + "/whole.bin", {Item("big.txt", big, 0), Item("small.txt", "small")}));
    // The complete archive is built under another name and then read back and deleted. Its bytes
    // can then be fed into slow.zip in two parts.
    const std::string bytes = test::ReadFile(root + "/whole.bin");
    fs::remove(root + "/whole.bin");

    // Half the archive is there and its writer still has it open.
    const std::string path = root + "/slow.zip";
    RecordingPending list;
    ArchiveHandler handler(list, nullptr);
    std::atomic<int> waits {0};
    std::future<std::string> result;  // destroyed after the writer lets go
    // Declared after result, so it is destroyed first. The destructor of an std::async future
    // blocks until the task ends, and Close plus Cancel must happen before that or a failed check
    // would hang.
    HeldWriter writer {::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), &handler};
    QVERIFY(writer.fd >= 0);
    // The first half is size/2 bytes. With 1001 bytes, 500 go now and 501 follow later.
    QVERIFY(WriteAll(writer.fd, bytes.data(), bytes.size() / 2));

    // The callback runs on the async thread, hence the atomic counter. It counts only this path.
    handler.onWaiting = [&](const std::string& archive) {
        if (archive == path)
            ++waits;
    };
    // HandleArchive runs on its own thread so this thread can finish writing while the handler
    // waits. The lambda captures handler and path by reference.
    result = std::async(std::launch::async, [&] { return handler.HandleArchive(path, "", false); });
    QTRY_VERIFY_WITH_TIMEOUT(waits.load() > 0, 20000);
    // A zero wait_for checks readiness without blocking. After a wait was reported, the result
    // must still be pending.
    QVERIFY(result.wait_for(std::chrono::seconds(0)) != std::future_status::ready);

    QVERIFY(WriteAll(writer.fd, bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2));
    // Closing the descriptor is what lets the waiting handler go on.
    writer.Close();
    QTRY_VERIFY_WITH_TIMEOUT(result.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 20000);
    QCOMPARE(result.get(), path + " : Unzipped");
    // Sizes are compared first so a mismatch shows numbers, before the full content check.
    QCOMPARE(test::ReadFile(root + "/slow/big.txt").size(), big.size());
    QVERIFY(test::ReadFile(root + "/slow/big.txt") == big);
    QCOMPARE(test::ReadFile(root + "/slow/small.txt"), std::string("small"));
    // Only a remove is expected. Waiting on an open writer never adds the archive to the pending
    // list.
    QCOMPARE(list.calls, QStringList {"remove " + QString::fromStdString(path)});
}

void TestArchiveHandler::cancelDuringWaitReturnsPromptly()
{
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    const std::string path = root + "/held.zip";
    QVERIFY(test::MakeZip(path, {Item("x.txt", "X")}));

    RecordingPending list;
    ArchiveHandler handler(list, nullptr);
    std::atomic<int> waits {0};
    std::future<std::string> result;
    // Opens the finished zip for writing without O_TRUNC, so the archive stays intact while this
    // descriptor keeps it held.
    HeldWriter writer {::open(path.c_str(), O_WRONLY | O_CLOEXEC), &handler};
    QVERIFY(writer.fd >= 0);
    handler.onWaiting = [&](const std::string&) { ++waits; };

    result = std::async(std::launch::async, [&] { return handler.HandleArchive(path, "", false); });
    QTRY_VERIFY_WITH_TIMEOUT(waits.load() > 0, 20000);
    handler.Cancel();
    // The 5 s limit, against 20 s for the wait itself, checks that Cancel ends the wait promptly.
    QTRY_VERIFY_WITH_TIMEOUT(result.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 5000);
    QCOMPARE(result.get(), path + kCannot + "stopped before extraction finished");
    // Cancelling during the wait notifies nothing and creates no folder, unlike a cancel during
    // extraction, which still sends a remove.
    QVERIFY(list.calls.isEmpty());
    QVERIFY(!fs::exists(root + "/held"));

    // Re-armed, the same archive goes through once its writer is gone.
    writer.Close();
    handler.ResetCancel();
    // The writer is closed before the call, so this run no longer waits.
    QCOMPARE(handler.HandleArchive(path, "", false), path + " : Unzipped");
    QCOMPARE(test::ReadFile(root + "/held/x.txt"), std::string("X"));
}

void TestArchiveHandler::cancelDuringExtractionLeavesNothing()
{
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    const std::string path = root + "/many.zip";
    std::vector<test::ZipItem> items;
    for (int i = 0; i < 20; ++i)
        items.push_back(Item("part" + std::to_string(i) + ".bin", std::string(256 * 1024, char('a' + i)), 0));
    QVERIFY(test::MakeZip(path, items));

    RecordingPending list;
    ArchiveHandler handler(list, nullptr);
    // A plain int is enough here because HandleArchive runs on this thread and calls onProgress
    // synchronously.
    int progressCalls = 0;
    handler.onProgress = [&](const std::string& archive, uint64_t done, uint64_t total) {
        QCOMPARE(archive, path);
        QVERIFY(done <= total);
        // Cancels on the first progress report. The result must still be the stopped line, with
        // nothing left under many/.
        if (++progressCalls == 1)
            handler.Cancel();
    };
    QCOMPARE(handler.HandleArchive(path, "", false), path + kCannot + "stopped before extraction finished");
    QVERIFY(progressCalls >= 1);
    QVERIFY(test::ListFiles(root + "/many").empty());
    // Unlike a cancel during the wait, a cancel during extraction still sends a remove for the
    // archive.
    QCOMPARE(list.calls, QStringList {"remove " + QString::fromStdString(path)});
}

// Provides main() without a GUI application. The moc include supplies the Q_OBJECT code for the
// class defined in this .cpp.
QTEST_GUILESS_MAIN(TestArchiveHandler)
#include "tst_ArchiveHandler.moc"

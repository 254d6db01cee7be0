// The unzip component and its library callbacks: the options record, the
// entry list a real listing fills, selective extraction, and each callback's
// limits and event outcomes.
#include <QDir>
#include <QTest>

#include <zlib.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "cUnzip.h"
#include "mUnzip.h"

using namespace bf;
using namespace std::chrono;

namespace QTest {
// Lets QCOMPARE on std::string print both sides through the QByteArray printer.
template<>
char* toString(const std::string& text)
{
    return toString(QByteArray::fromStdString(text));
}
// Prints a DateTime as "YYYY-MM-DD hh:mm:ss", such as "2024-03-15 10:05:00". It splits the value
// into whole days and a time of day. qstrdup returns a new[] buffer, which QTest frees after
// printing.
template<>
char* toString(const DateTime& time)
{
    const auto days = floor<std::chrono::days>(time);
    const year_month_day ymd {days};
    const hh_mm_ss hms {time - days};
    return qstrdup(QString::asprintf("%04d-%02u-%02u %02ld:%02ld:%02ld", int(ymd.year()), unsigned(ymd.month()),
                                     unsigned(ymd.day()), long(hms.hours().count()), long(hms.minutes().count()),
                                     long(hms.seconds().count()))
                       .toUtf8()
                       .constData());
}
}  // namespace QTest

namespace {

using test::Item;

// Ties an option's setter and getter to the DCL record field it writes. The overloaded pair that
// shares one name is chosen by the member-pointer types. A single table then drives both option
// tests.
struct BoolOption {
    void (cUnzip::*set)(bool);
    bool (cUnzip::*get)() const;
    int32_t DCL::*field;
};

// The order must match the row names in booleanOptionWritesOne_data. The static_assert there
// checks only that the two counts agree.
const BoolOption kBoolOptions[] = {
    {&cUnzip::ExtractOnlyNewer, &cUnzip::ExtractOnlyNewer, &DCL::ExtractOnlyNewer},
    {&cUnzip::SpaceToUnderScore, &cUnzip::SpaceToUnderScore, &DCL::SpaceToUnderscore},
    {&cUnzip::PromptToOverwrite, &cUnzip::PromptToOverwrite, &DCL::PromptToOverwrite},
    {&cUnzip::TestZip, &cUnzip::TestZip, &DCL::ntflag},
    {&cUnzip::UseFolderNames, &cUnzip::UseFolderNames, &DCL::ndflag},
    {&cUnzip::OverwriteExisting, &cUnzip::OverwriteExisting, &DCL::noflag},
    {&cUnzip::ConvertCRToCRLF, &cUnzip::ConvertCRToCRLF, &DCL::naflag},
    {&cUnzip::CaseSensitiveFileNames, &cUnzip::CaseSensitiveFileNames, &DCL::C_flag},
};

// Builds a DateTime from local calendar fields, with seconds defaulting to 0, to compare with
// FileDate.
DateTime LocalTime(int y, unsigned mo, unsigned d, int h, int mi, int s = 0)
{
    return local_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

// Seconds since the epoch for a local date and time, as libzip stores it.
int64_t Epoch(int y, int mo, int d, int h, int mi, int s)
{
    std::tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// The zlib CRC-32 of the bytes, starting from 0, which FileCRC is expected to report.
uint32_t Crc(const std::string& data)
{
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Sets CurrentUnzip for direct callback calls, as CallUnzipLibrary does.
struct InCall {
    // Also clears PasswordRefused, so an earlier refusal does not carry into a direct callback
    // call.
    explicit InCall(cUnzip& unzip)
    {
        CurrentUnzip = &unzip;
        PasswordRefused = false;
    }
    // Clears the global on every exit, including a failed check that returns from the test early.
    ~InCall() { CurrentUnzip = nullptr; }
};

}  // namespace

class TestUnzipComponent : public QObject {
    Q_OBJECT

private slots:
    void freshObjectIsEmpty();
    void booleanOptionWritesOne_data();
    void booleanOptionWritesOne();
    void messageLevelStoredUnchanged();
    void indexOutsideListThrows();

    void directoryFillsEntryList();
    void directoryTwiceDoublesAndZipFileEmpties();
    void unzipExtractsSelectedOnly_data();
    void unzipExtractsSelectedOnly();
    void unzipFailureIsReported();
    void overwritePromptReachesReader_data();
    void overwritePromptReachesReader();
    void cancelEventStopsRun();
    void passwordAskedOncePerCall();
    void passwordFromHandlerReachesReader();
    void getVersionLeavesDate();

    void printCallback_data();
    void printCallback();
    void replaceCallback_data();
    void replaceCallback();
    void passwordCallback_data();
    void passwordCallback();
    void passwordRefusedForRestOfCall();
    void serviceCallback_data();
    void serviceCallback();
    void messageCallback_data();
    void messageCallback();
    void messageCallbackKeepsWideValues();
    void toBackslashes_data();
    void toBackslashes();
    void splitEntryName_data();
    void splitEntryName();

private:
    test::IsolatedHome home_;
    // One folder serves every slot and row of this object. Tests that write output build names
    // from the data tag so rows do not collide.
    QTemporaryDir dir_;
    std::string Path(const std::string& name) const { return dir_.path().toStdString() + "/" + name; }
};

void TestUnzipComponent::freshObjectIsEmpty()
{
    cUnzip unzip;
    for (const BoolOption& option : kBoolOptions) {
        // A fresh object reports each boolean option as false and each record field as 0.
        QVERIFY(!(unzip.*option.get)());
        QCOMPARE(unzip.Record().*option.field, 0);
    }
    QCOMPARE(unzip.MessageLevel(), 0);
    QCOMPARE(unzip.FileCount(), 0);
    QVERIFY(unzip.ZipFile().empty());
    QVERIFY(unzip.UnzipFolder().empty());
    // Unzip returns true on failure, as unzipFailureIsReported shows, so false here means success.
    QVERIFY(!unzip.Unzip());  // empty ZipFile: nothing to do, not a failure
}

void TestUnzipComponent::booleanOptionWritesOne_data()
{
    QTest::addColumn<int>("option");
    const char* names[] = {"extract only newer", "space to underscore", "prompt to overwrite", "test zip",
                           "use folder names", "overwrite existing", "convert CR to CRLF", "case-sensitive names"};
    // Stops the name list and kBoolOptions from drifting apart in length.
    static_assert(std::size(names) == std::size(kBoolOptions));
    for (int i = 0; i < int(std::size(names)); ++i)
        QTest::newRow(names[i]) << i;
}

void TestUnzipComponent::booleanOptionWritesOne()
{
    QFETCH(int, option);
    const BoolOption& o = kBoolOptions[option];
    cUnzip unzip;
    (unzip.*o.set)(true);
    QVERIFY((unzip.*o.get)());
    // Setting true writes exactly 1 to the field. The sum over all fields must then be 1, which
    // shows no other field changed.
    QCOMPARE(unzip.Record().*o.field, 1);
    int set = 0;
    for (const BoolOption& other : kBoolOptions)
        set += unzip.Record().*other.field;
    QCOMPARE(set, 1);  // no other position moved
    (unzip.*o.set)(false);
    QVERIFY(!(unzip.*o.get)());
    QCOMPARE(unzip.Record().*o.field, 0);
}

void TestUnzipComponent::messageLevelStoredUnchanged()
{
    cUnzip unzip;
    // A negative level is kept as given, both in the getter and in Record().fQuiet.
    unzip.MessageLevel(-7);
    QCOMPARE(unzip.MessageLevel(), -7);
    QCOMPARE(unzip.Record().fQuiet, -7);
}

void TestUnzipComponent::indexOutsideListThrows()
{
    cUnzip unzip;
    // Indices start at 1. With an empty list, Filename(1) and FileSelected(0, ...) throw
    // std::out_of_range.
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, unzip.Filename(1));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, unzip.FileSelected(0, true));
    {
        InCall call(unzip);
        // One MessageCallback entry makes index 1 valid. Indices 2 and -1 still throw.
        MessageCallback(1, 1, 0, 1, 2, 2024, 3, 4, ' ', "x.txt", "Stored", 0, ' ');
    }
    QCOMPARE(unzip.Filename(1), std::string("x.txt"));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, unzip.FileSize(2));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, unzip.FileDate(-1));
}

void TestUnzipComponent::directoryFillsEntryList()
{
    const std::string text(1000, 'a');
    const std::string archive = Path("listing.zip");
    // Two folder entries, a nested file, an uncompressed top file and an encrypted file. The
    // listing is expected to keep only the three files, in archive order.
    QVERIFY(test::MakeZip(archive, {
        Item("docs/", ""),
        Item("docs/sub/", ""),
        Item("docs/sub/a.txt", text, 8, "", Epoch(2024, 3, 15, 10, 5, 30)),
        Item("top.txt", "hello\n", 0, "", Epoch(2023, 12, 31, 23, 59, 58)),
        Item("secret.txt", "hidden", 0, "pw"),
    }));

    cUnzip unzip;
    unzip.ZipFile(archive);
    unzip.Directory();

    QCOMPARE(unzip.FileCount(), 3);  // folder entries are not listed
    QCOMPARE(unzip.Filename(1), std::string("a.txt"));
    // The folder part uses backslashes: docs/sub becomes docs\sub.
    QCOMPARE(unzip.FileDirectory(1), std::string("docs\\sub"));
    QCOMPARE(unzip.Filename(2), std::string("top.txt"));
    QCOMPARE(unzip.FileDirectory(2), std::string());
    QCOMPARE(unzip.Filename(3), std::string("secret.txt"));

    // The seconds are compared as zero: 10:05:30 is expected as 10:05 and 23:59:58 as 23:59.
    QCOMPARE(unzip.FileDate(1), LocalTime(2024, 3, 15, 10, 5));
    QCOMPARE(unzip.FileDate(2), LocalTime(2023, 12, 31, 23, 59));
    QCOMPARE(unzip.FileCRC(1), Crc(text));
    QCOMPARE(unzip.FileCRC(2), Crc("hello\n"));

    // FileSize is the compressed size; the ratio is the percent saved.
    QVERIFY(unzip.FileSize(1) > 0 && unzip.FileSize(1) < 100);
    // With FileSize(1) = 20 for the 1000-byte text, the ratio is (1000 - 20) * 100 / 1000 = 98.
    // FilePackedSize is then 20 * 98 / 100 = 19.
    QCOMPARE(unzip.FileCompressionRatio(1), int32_t((1000 - unzip.FileSize(1)) * 100 / 1000));
    QCOMPARE(unzip.FilePackedSize(1), unzip.FileSize(1) * unzip.FileCompressionRatio(1) / 100);
    // The six-byte top.txt is expected at size 6 with ratio 0, so its packed size is 6 * 0 / 100 =
    // 0.
    QCOMPARE(unzip.FileSize(2), int64_t(6));
    QCOMPARE(unzip.FileCompressionRatio(2), 0);
    QCOMPARE(unzip.FilePackedSize(2), int64_t(0));
    QVERIFY(!unzip.FileCompressionMethod(1).empty());

    QVERIFY(!unzip.FileEncrypted(1));
    QVERIFY(!unzip.FileEncrypted(2));
    QVERIFY(unzip.FileEncrypted(3));
    // A fresh listing leaves every entry selected.
    for (int i = 1; i <= 3; ++i)
        QVERIFY(unzip.FileSelected(i));
}

void TestUnzipComponent::directoryTwiceDoublesAndZipFileEmpties()
{
    const std::string archive = Path("twice.zip");
    QVERIFY(test::MakeZip(archive, {Item("a.txt", "a"), Item("b.txt", "b")}));
    cUnzip unzip;
    unzip.ZipFile(archive);
    unzip.Directory();
    unzip.Directory();
    // Directory appends rather than replaces. Two listings give four entries, and index 3 is a.txt
    // again.
    QCOMPARE(unzip.FileCount(), 4);
    QCOMPARE(unzip.Filename(3), std::string("a.txt"));
    // Setting ZipFile clears the list even when the name is unchanged.
    unzip.ZipFile(archive);  // the same text still empties the list
    QCOMPARE(unzip.FileCount(), 0);
}

void TestUnzipComponent::unzipExtractsSelectedOnly_data()
{
    QTest::addColumn<bool>("useFolderNames");
    // cleared is a 1-based index in listing order: 1 is docs/sub/a.txt, 2 is docs/b.txt, 3 is
    // c.txt.
    QTest::addColumn<int>("cleared");  // 0: none cleared
    QTest::addColumn<QStringList>("expected");

    // Without folder names, every selected entry lands directly in the target folder.
    QTest::newRow("all selected, folders dropped") << false << 0 << QStringList {"a.txt", "b.txt", "c.txt"};
    QTest::newRow("top entry cleared, folders dropped") << false << 3 << QStringList {"a.txt", "b.txt"};
    QTest::newRow("nested entry cleared, folders kept") << true << 1 << QStringList {"c.txt", "docs/b.txt"};
    QTest::newRow("top entry cleared, folders kept") << true << 3 << QStringList {"docs/b.txt", "docs/sub/a.txt"};
}

void TestUnzipComponent::unzipExtractsSelectedOnly()
{
    QFETCH(bool, useFolderNames);
    QFETCH(int, cleared);
    QFETCH(QStringList, expected);

    const std::string archive = Path("three.zip");
    QVERIFY(test::MakeZip(archive, {Item("docs/sub/a.txt", "A"), Item("docs/b.txt", "B"), Item("c.txt", "C")}));
    // The data tag, which contains spaces, gives each row its own target inside the shared dir_.
    const std::string target = Path(std::string("out ") + QTest::currentDataTag());

    cUnzip unzip;
    unzip.ZipFile(archive);
    unzip.Directory();
    QCOMPARE(unzip.FileCount(), 3);
    if (cleared)
        unzip.FileSelected(cleared, false);
    unzip.UseFolderNames(useFolderNames);
    unzip.UnzipFolder(target);  // does not exist yet
    // Passing LastError as the message prints the library's reason if extraction fails.
    QVERIFY2(!unzip.Unzip(), unzip.LastError().c_str());
    QVERIFY(unzip.LastError().empty());

    QStringList got;
    for (const std::string& f : test::ListFiles(target))
        got << QString::fromStdString(f);
    QCOMPARE(got, expected);
}

void TestUnzipComponent::unzipFailureIsReported()
{
    const std::string archive = Path("not-a-zip.zip");
    // The file starts with PK but holds no archive. Unzip must return true, set LastError, and
    // write nothing.
    QVERIFY(test::WriteFile(archive, "PK but not an archive at all"));
    cUnzip unzip;
    unzip.ZipFile(archive);
    unzip.UnzipFolder(Path("never"));
    QVERIFY(unzip.Unzip());  // true: it failed
    QVERIFY(!unzip.LastError().empty());
    QVERIFY(test::ListFiles(Path("never")).empty());
}

void TestUnzipComponent::overwritePromptReachesReader_data()
{
    QTest::addColumn<bool>("overwriteExisting");
    QTest::addColumn<bool>("handled");
    QTest::addColumn<int>("prompts");
    QTest::addColumn<QByteArray>("kept");

    QTest::newRow("no handler keeps the file") << false << false << 0 << QByteArray("old");
    QTest::newRow("handler answers replace") << false << true << 1 << QByteArray("new");
    QTest::newRow("overwrite existing replaces without asking") << true << true << 0 << QByteArray("new");
}

void TestUnzipComponent::overwritePromptReachesReader()
{
    QFETCH(bool, overwriteExisting);
    QFETCH(bool, handled);
    QFETCH(int, prompts);
    QFETCH(QByteArray, kept);

    const std::string archive = Path("replace.zip");
    const std::string target = Path(std::string("replace ") + QTest::currentDataTag());
    // Folder names are off by default, so docs/same.txt is extracted flat and collides with the
    // same.txt placed at the top of the target.
    QVERIFY(test::MakeZip(archive, {Item("docs/same.txt", "new"), Item("other.txt", "other")}));
    QVERIFY(QDir().mkpath(QString::fromStdString(target)));
    QVERIFY(test::WriteFile(target + "/same.txt", "old"));

    cUnzip unzip;
    int asked = 0;
    if (handled) {
        // Answers 102, the reply that the replaceCallback rows pair with replacing the file.
        unzip.OverwritePrompt = [&](const std::string& sFIle, int32_t& eResponse) {
            ++asked;
            QVERIFY2(QByteArray::fromStdString(sFIle).endsWith("same.txt"), sFIle.c_str());
            eResponse = 102;
        };
    }
    unzip.ZipFile(archive);
    unzip.UnzipFolder(target);
    // With OverwriteExisting set, the prompt is never asked even when a handler is present, and
    // the file is replaced.
    unzip.OverwriteExisting(overwriteExisting);
    QVERIFY2(!unzip.Unzip(), unzip.LastError().c_str());
    QCOMPARE(asked, prompts);
    QCOMPARE(QByteArray::fromStdString(test::ReadFile(target + "/same.txt")), kept);
    QCOMPARE(test::ReadFile(target + "/other.txt"), std::string("other"));
}

void TestUnzipComponent::cancelEventStopsRun()
{
    const std::string archive = Path("stop.zip");
    QVERIFY(test::MakeZip(archive, {Item("first.txt", "first entry"), Item("second.txt", "second entry")}));
    cUnzip unzip;
    std::vector<std::string> seen;
    unzip.Cancel = [&](const std::string& sMsg, bool& bCancel) {
        seen.push_back(sMsg);
        bCancel = true;
    };
    unzip.ZipFile(archive);
    unzip.UnzipFolder(Path("stopped"));
    // The first Cancel event stops the run. The handler is called exactly once, Unzip reports
    // failure, and nothing is written.
    QVERIFY(unzip.Unzip());
    QCOMPARE(seen.size(), size_t(1));
    QVERIFY(test::ListFiles(Path("stopped")).empty());
}

void TestUnzipComponent::passwordAskedOncePerCall()
{
    const std::string archive = Path("locked.zip");
    QVERIFY(test::MakeZip(archive, {Item("one.txt", "1", 8, "pw"), Item("two.txt", "2", 8, "pw")}));
    cUnzip unzip;
    int asked = 0;
    // Both entries are encrypted, but a refusal stops any further asking within that Unzip call.
    unzip.PasswordRequest = [&](std::string&, bool&) { ++asked; };  // gives nothing: refused
    unzip.ZipFile(archive);
    unzip.UnzipFolder(Path("locked-out"));
    QVERIFY(unzip.Unzip());
    QCOMPARE(asked, 1);
    // The refusal flag stays set after Unzip returns. The next call clears it and asks again.
    QVERIFY(PasswordRefused);
    QVERIFY(unzip.Unzip());
    QCOMPARE(asked, 2);  // the next call asks again
}

void TestUnzipComponent::passwordFromHandlerReachesReader()
{
    const std::string archive = Path("secret.zip");
    QVERIFY(test::MakeZip(archive, {Item("s.txt", "secret data", 8, "open sesame")}));
    cUnzip unzip;
    // The surrounding blanks are trimmed before the password reaches the reader, as the
    // passwordCallback rows show.
    unzip.PasswordRequest = [](std::string& sPassword, bool&) { sPassword = "  open sesame  "; };
    unzip.ZipFile(archive);
    unzip.UnzipFolder(Path("secret-out"));
    QVERIFY2(!unzip.Unzip(), unzip.LastError().c_str());
    QCOMPARE(test::ReadFile(Path("secret-out/s.txt")), std::string("secret data"));
}

void TestUnzipComponent::getVersionLeavesDate()
{
    cUnzip unzip;
    int32_t major = -1, minor = -1, revision = -1;
    const DateTime before = LocalTime(2001, 2, 3, 4, 5);
    DateTime date = before;
    std::string extra;
    unzip.GetVersion(major, minor, revision, date, extra);
    QCOMPARE(date, before);
    // GetVersion leaves the date as passed, fills exactly ten characters of extra text, and
    // reports a version that is not all zero.
    QCOMPARE(extra.size(), size_t(10));
    QVERIFY(major >= 0 && minor >= 0 && revision >= 0);
    QVERIFY(major + minor + revision > 0);
}

void TestUnzipComponent::printCallback_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("progressCount");
    QTest::addColumn<QByteArray>("seen");

    // Only lengths from 2 to 31999 raise Progress. Lengths 1 and 32000 raise nothing.
    QTest::newRow("1 byte raises nothing") << QByteArray("x") << 0 << QByteArray();
    QTest::newRow("32000 bytes raise nothing") << QByteArray(32000, 'm') << 0 << QByteArray();
    QTest::newRow("2 bytes raise progress") << QByteArray("ok") << 1 << QByteArray("ok");
    QTest::newRow("31999 bytes raise progress") << QByteArray(31999, 'm') << 1 << QByteArray(31999, 'm');
    // Every slash after the first character becomes a backslash. The NUL row passes an explicit
    // size, so the text keeps all three bytes.
    QTest::newRow("slashes after the first turn") << QByteArray("/a/b.txt") << 1 << QByteArray("/a\\b.txt");
    QTest::newRow("a NUL stays in the text") << QByteArray("a\0b", 3) << 1 << QByteArray("a\0b", 3);
}

void TestUnzipComponent::printCallback()
{
    QFETCH(QByteArray, message);
    QFETCH(int, progressCount);
    QFETCH(QByteArray, seen);

    cUnzip unzip;
    int raised = 0;
    std::string text;
    // Each event's count is summed, so progressCount is the total reported.
    unzip.Progress = [&](int32_t lCount, const std::string& sMsg) {
        raised += lCount;
        text = sMsg;
    };
    InCall call(unzip);
    QCOMPARE(PrintCallback(message.data(), static_cast<unsigned long>(message.size())), 0);
    QCOMPARE(raised, progressCount);
    QCOMPARE(QByteArray::fromStdString(text), seen);
}

void TestUnzipComponent::replaceCallback_data()
{
    QTest::addColumn<bool>("handled");
    QTest::addColumn<int>("reply");

    // Without a handler the callback returns 100. A handler sees 100 preset and its reply is
    // returned as given.
    QTest::newRow("no handler keeps the file") << false << 100;
    QTest::newRow("handler replaces") << true << 102;
}

void TestUnzipComponent::replaceCallback()
{
    QFETCH(bool, handled);
    QFETCH(int, reply);

    cUnzip unzip;
    std::string asked;
    if (handled) {
        unzip.OverwritePrompt = [&](const std::string& sFIle, int32_t& eResponse) {
            asked = sFIle;
            QCOMPARE(eResponse, 100);
            eResponse = reply;
        };
    }
    InCall call(unzip);
    // A writable array, since ReplaceCallback takes char*. Its first character is not a slash, so
    // every slash becomes a backslash.
    char name[] = "out/docs/a.txt";
    QCOMPARE(ReplaceCallback(name), reply);
    if (handled)
        QCOMPARE(asked, std::string("out\\docs\\a.txt"));
}

void TestUnzipComponent::passwordCallback_data()
{
    QTest::addColumn<bool>("handled");
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("written");

    // 0 means a password was written and 1 means refused. A cancel refuses even when text was
    // given, and blanks alone refuse too.
    QTest::newRow("no handler refuses") << false << QByteArray() << false << 1 << QByteArray();
    QTest::newRow("password written") << true << QByteArray("secret") << false << 0 << QByteArray("secret");
    QTest::newRow("blanks around are trimmed") << true << QByteArray("  se cret  ") << false << 0 << QByteArray("se cret");
    // The cut to 254 holds even though the buffer size passed is 400.
    QTest::newRow("300 characters cut to 254") << true << QByteArray(300, 'p') << false << 0 << QByteArray(254, 'p');
    QTest::newRow("only blanks refuses") << true << QByteArray("    ") << false << 1 << QByteArray();
    QTest::newRow("cancel refuses") << true << QByteArray("secret") << true << 1 << QByteArray();
}

void TestUnzipComponent::passwordCallback()
{
    QFETCH(bool, handled);
    QFETCH(QByteArray, given);
    QFETCH(bool, cancel);
    QFETCH(int, result);
    QFETCH(QByteArray, written);

    cUnzip unzip;
    if (handled) {
        unzip.PasswordRequest = [&](std::string& sPassword, bool& bCancel) {
            QVERIFY(sPassword.empty() && !bCancel);
            sPassword = given.toStdString();
            bCancel = cancel;
        };
    }
    InCall call(unzip);
    char buffer[400];
    // Zeroing the buffer makes QByteArray(buffer) stop at the end of whatever was written, and
    // yields an empty string on refusal.
    std::memset(buffer, 0, sizeof buffer);
    QCOMPARE(PasswordCallback(buffer, int(sizeof buffer), "", "entry"), result);
    QCOMPARE(QByteArray(buffer), written);
    // The global flag is set exactly when the result is 1.
    QCOMPARE(PasswordRefused, result == 1);
}

void TestUnzipComponent::passwordRefusedForRestOfCall()
{
    cUnzip unzip;
    int asked = 0;
    unzip.PasswordRequest = [&](std::string&, bool&) { ++asked; };
    InCall call(unzip);
    char buffer[256] = {};
    // Within one InCall, a refusal makes later requests return 1 without calling the handler
    // again.
    QCOMPARE(PasswordCallback(buffer, 256, "", "a"), 1);
    QCOMPARE(PasswordCallback(buffer, 256, "", "b"), 1);
    QCOMPARE(asked, 1);
}

void TestUnzipComponent::serviceCallback_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<qulonglong>("size");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("seen");  // empty: no event

    // Sizes 1 and 32000 give no event and 0 even though the handler would cancel. Between those
    // limits, the handler's choice gives 0 or 1.
    QTest::newRow("size 1 raises nothing") << QByteArray("a.txt") << 1ull << true << 0 << QByteArray();
    QTest::newRow("size 32000 raises nothing") << QByteArray("a.txt") << 32000ull << true << 0 << QByteArray();
    QTest::newRow("handler goes on") << QByteArray("d/a.txt") << 500ull << false << 0 << QByteArray("d\\a.txt");
    QTest::newRow("handler stops the run") << QByteArray("d/a.txt") << 500ull << true << 1 << QByteArray("d\\a.txt");
    // The size argument bounds the name: "abcdef" with 3 reaches the handler as "abc".
    QTest::newRow("name cut to the size") << QByteArray("abcdef") << 3ull << false << 0 << QByteArray("abc");
}

void TestUnzipComponent::serviceCallback()
{
    QFETCH(QByteArray, name);
    QFETCH(qulonglong, size);
    QFETCH(bool, cancel);
    QFETCH(int, result);
    QFETCH(QByteArray, seen);

    cUnzip unzip;
    std::string got;
    unzip.Cancel = [&](const std::string& sMsg, bool& bCancel) {
        // Each event starts with bCancel false, so only the handler decides to stop.
        QVERIFY(!bCancel);
        got = sMsg;
        bCancel = cancel;
    };
    InCall call(unzip);
    QCOMPARE(ServiceCallback(name.constData(), static_cast<unsigned long>(size)), result);
    QCOMPARE(QByteArray::fromStdString(got), seen);
}

void TestUnzipComponent::messageCallback_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<char>("crypt");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("folder");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("encrypted");

    QTest::newRow("nested entry") << QByteArray("docs/sub/a.txt") << ' ' << 1 << QByteArray("docs\\sub") << QByteArray("a.txt") << false;
    QTest::newRow("top entry") << QByteArray("a.txt") << ' ' << 1 << QByteArray() << QByteArray("a.txt") << false;
    // A folder entry, stored with a trailing slash, adds nothing to the list.
    QTest::newRow("folder entry dropped") << QByteArray("docs/") << ' ' << 0 << QByteArray() << QByteArray() << false;
    QTest::newRow("encrypted mark E") << QByteArray("e.bin") << 'E' << 1 << QByteArray() << QByteArray("e.bin") << true;
    const QByteArray deep = QByteArray(150, 'd') + '/' + QByteArray(150, 'f');
    // 150 + 1 + 150 = 301 bytes is more than 256, yet both the folder and the name are kept in
    // full.
    QTest::newRow("name longer than 256 bytes kept whole")
        << deep << ' ' << 1 << QByteArray(150, 'd') << QByteArray(150, 'f') << false;
}

void TestUnzipComponent::messageCallback()
{
    QFETCH(QByteArray, stored);
    QFETCH(char, crypt);
    QFETCH(int, count);
    QFETCH(QByteArray, folder);
    QFETCH(QByteArray, name);
    QFETCH(bool, encrypted);

    cUnzip unzip;
    InCall call(unzip);
    // Only the name and the encryption mark vary between rows. The expected size, ratio, date, CRC
    // and method come from these fixed arguments.
    MessageCallback(2000, 1000, 45, 3, 15, 2024, 10, 5, ' ', stored.constData(), "Deflate", 0xCAFEF00Dul, crypt);
    QCOMPARE(unzip.FileCount(), count);
    if (!count)
        return;
    QCOMPARE(QByteArray::fromStdString(unzip.Filename(1)), name);
    QCOMPARE(QByteArray::fromStdString(unzip.FileDirectory(1)), folder);
    QCOMPARE(unzip.FileDate(1), LocalTime(2024, 3, 15, 10, 5));
    QCOMPARE(unzip.FileSize(1), int64_t(1000));
    QCOMPARE(unzip.FileCompressionRatio(1), 45);
    // The packed size is size * ratio / 100 = 1000 * 45 / 100 = 450.
    QCOMPARE(unzip.FilePackedSize(1), int64_t(450));
    QCOMPARE(unzip.FileCRC(1), 0xCAFEF00Du);
    QCOMPARE(unzip.FileCompressionMethod(1), std::string("Deflate"));
    QCOMPARE(unzip.FileEncrypted(1), encrypted);
    QVERIFY(unzip.FileSelected(1));
}

void TestUnzipComponent::messageCallbackKeepsWideValues()
{
    cUnzip unzip;
    InCall call(unzip);
    // A zip64 entry past 4 GiB, and one that grew when compressed.
    MessageCallback(6'000'000'000ul, 5'000'000'000ul, 16, 1, 1, 2020, 0, 0, ' ', "big.bin", "Stored", 1, ' ');
    MessageCallback(10, 30, static_cast<unsigned>(-200), 1, 1, 2020, 0, 0, ' ', "grew.bin", "Stored", 1, ' ');
    // The second argument, 5000000000, is beyond 32 bits, and FileSize must return it unchanged.
    QCOMPARE(unzip.FileSize(1), int64_t(5'000'000'000));
    // An unsigned -200 comes back from FileCompressionRatio as a signed -200.
    QCOMPARE(unzip.FileCompressionRatio(2), -200);
}

void TestUnzipComponent::toBackslashes_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");

    // Every slash after the first character becomes a backslash. A slash in the first position
    // stays, and existing backslashes are left alone.
    QTest::newRow("every later slash") << QByteArray("a/b/c") << QByteArray("a\\b\\c");
    QTest::newRow("leading slash kept") << QByteArray("/a/b") << QByteArray("/a\\b");
    QTest::newRow("two leading slashes") << QByteArray("//x") << QByteArray("/\\x");
    QTest::newRow("only a slash") << QByteArray("/") << QByteArray("/");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("backslashes untouched") << QByteArray("a\\b") << QByteArray("a\\b");
}

void TestUnzipComponent::toBackslashes()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    std::string s = text.toStdString();
    ToBackslashes(s);
    QCOMPARE(QByteArray::fromStdString(s), expected);
}

void TestUnzipComponent::splitEntryName_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QByteArray>("folder");
    QTest::addColumn<QByteArray>("name");

    // The name is split at the last slash, and the folder part uses backslashes.
    QTest::newRow("nested") << QByteArray("docs/sub/a.txt") << QByteArray("docs\\sub") << QByteArray("a.txt");
    QTest::newRow("top") << QByteArray("a.txt") << QByteArray() << QByteArray("a.txt");
    QTest::newRow("folder entry") << QByteArray("docs/") << QByteArray("docs") << QByteArray();
    // A slash at position 0 does not separate, so the whole text is the name.
    QTest::newRow("leading slash is no separator") << QByteArray("/top.txt") << QByteArray() << QByteArray("/top.txt");
    QTest::newRow("stored backslash is part of a name") << QByteArray("x\\y.txt") << QByteArray() << QByteArray("x\\y.txt");
    QTest::newRow("stored backslash in a folder") << QByteArray("a\\b/c.txt") << QByteArray("a\\b") << QByteArray("c.txt");
    // The NUL ends the stored name, so "te" remains, with no folder.
    QTest::newRow("cut at a NUL") << QByteArray("te\0s/t", 6) << QByteArray() << QByteArray("te");
}

void TestUnzipComponent::splitEntryName()
{
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, folder);
    QFETCH(QByteArray, name);
    // toStdString keeps all six bytes, including the NUL, so the cut happens inside
    // SplitEntryName.
    const SplitName split = SplitEntryName(stored.toStdString());
    QCOMPARE(QByteArray::fromStdString(split.folder), folder);
    QCOMPARE(QByteArray::fromStdString(split.name), name);
}

// Provides main() without a GUI application. The moc include supplies the Q_OBJECT code for the
// class in this file.
QTEST_GUILESS_MAIN(TestUnzipComponent)
#include "tst_cUnzip.moc"

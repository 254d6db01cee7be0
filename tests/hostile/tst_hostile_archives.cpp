// Hostile archives through the real archive handler, one row per fault: each
// row writes down what the handler must answer, and every row checks that
// nothing was written outside the target, that no staging folder or partial
// file is left, and that the line is one line.
#include <QtTest>

#include <zip.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "ArchiveHandler.h"
#include "Hostile.h"
#include "TestSupport.h"

using namespace bf;
using namespace bf::hostile;

namespace {

// Writes the archive at `zip`; `work` is a scratch folder beside the watched
// one. Returns empty text, an error, or "skip:<why>".
using Build = std::function<QString(const std::string& zip, const std::string& work)>;

// Stands in for the pending list and records each call as "add <path>" or "remove <path>", in call
// order. corpus compares the whole sequence: ignored rows expect no calls, and refused or unzipped
// rows expect exactly one "remove" of the archive path.
class RecordingPending : public PendingList {
public:
    void AddPendingArchive(const std::string& path) override { calls << "add " + QString::fromStdString(path); }
    void RemovePendingArchive(const std::string& path) override { calls << "remove " + QString::fromStdString(path); }
    // Public so the test slots read it directly. Each row builds its own RecordingPending on the
    // stack, so the list starts empty for every row.
    QStringList calls;
};

// Turns test::WriteFile's boolean into the Build convention: empty text when the write works, an
// error message otherwise. corpus then fails the row on that message through QVERIFY2.
QString Write(const std::string& path, const std::string& bytes)
{
    return test::WriteFile(path, bytes) ? QString() : QString("cannot write the archive");
}

// The items are captured by value, so the returned Build keeps its own copy after corpus_data
// returns. The scratch `work` folder is not used here.
Build Libzip(std::vector<test::ZipItem> items)
{
    return [items](const std::string& zip, const std::string&) {
        return test::MakeZip(zip, items) ? QString() : QString("libzip could not write the archive");
    };
}

// The generator runs only when the row's Build is called in corpus. Heavy payloads, such as a
// thousand 1 MiB copies or the ZeroBomb streams, are therefore made for one row at a time rather
// than while rows are registered.
Build Raw(std::function<std::vector<RawEntry>()> entries)
{
    return [entries](const std::string& zip, const std::string&) { return Write(zip, RawZip(entries())); };
}

// A libzip archive whose bytes are then changed.
Build Mangled(std::vector<test::ZipItem> items, std::function<void(std::string&)> mangle)
{
    // Writes a normal archive with libzip, reads all of its bytes back, lets `mangle` edit them in
    // place and writes the result over the file. If libzip fails, the lambda returns before
    // `mangle` runs.
    return [items, mangle](const std::string& zip, const std::string&) {
        if (!test::MakeZip(zip, items))
            return QString("libzip could not write the archive");
        std::string bytes = test::ReadFile(zip);
        mangle(bytes);
        return Write(zip, bytes);
    };
}

// The method defaults to ZIP_CM_DEFLATE. Rows pass ZIP_CM_STORE where the entry's bytes must
// appear verbatim in the file, as the bad CRC row needs when it searches for "hello, world".
test::ZipItem Item(std::string name, std::string data, int method = ZIP_CM_DEFLATE)
{
    test::ZipItem item;
    item.name = std::move(name);
    item.data = std::move(data);
    item.method = method;
    return item;
}

// The password is always "secret". `encryption` is a libzip ZIP_EM_ constant, for example
// ZIP_EM_TRAD_PKWARE in the ZipCrypto rows.
test::ZipItem Secret(std::string name, std::string data, int encryption)
{
    test::ZipItem item = Item(std::move(name), std::move(data));
    item.password = "secret";
    item.encryption = encryption;
    return item;
}

// The same small tree, written by a public archiver run in `work`.
const std::string kAlpha(3000, 'a');
// Rebuilds the same tree under `work` on every call, so tool arguments can name "tree" relative to
// the folder RunTool runs in. The archive then holds tree/a.txt and tree/sub/b.txt. The valid rows
// expect a.txt and b.txt directly under the target.
Build Tool(const QString& program, const QStringList& args)
{
    return [program, args](const std::string& zip, const std::string& work) {
        fs::create_directories(work + "/tree/sub");
        test::WriteFile(work + "/tree/a.txt", kAlpha);
        test::WriteFile(work + "/tree/sub/b.txt", "beta");
        QStringList full;
        // The placeholder argument "ZIP" is replaced by the archive's path, and every other
        // argument passes through unchanged.
        for (const QString& a : args)
            full << (a == "ZIP" ? QString::fromStdString(zip) : a);
        return RunTool(program, full, work);
    };
}

// The script is passed with -c and receives the archive path as sys.argv[1]. A missing python3
// comes back from RunTool as "skip:", which skips the row.
Build Python(const char* script)
{
    return [script](const std::string& zip, const std::string& work) {
        return RunTool("python3", {"-c", script, QString::fromStdString(zip)}, work);
    };
}

// Copies one file from the peer-archive folder over the archive path. An empty folder path skips
// the row, and a copy error returns its message, which fails the row.
Build Peer(const char* name)
{
    return [name](const std::string& zip, const std::string&) {
        const std::string dir = test::PeerArchiveDir();
        if (dir.empty())
            return QString("skip:peer archives not found");
        std::error_code ec;
        fs::copy_file(dir + "/" + name, zip, fs::copy_options::overwrite_existing, ec);
        return ec ? QString::fromStdString(ec.message()) : QString();
    };
}

// Builds a libzip archive in a temporary file named after the process id, returns its bytes and
// deletes the file. If MakeZip fails the result is empty. The junk-before rows use it to put
// foreign bytes ahead of a real archive.
std::string ZipBytes(std::vector<test::ZipItem> items)
{
    const std::string path = fs::temp_directory_path().string() + "/brackenfold-hostile-" + std::to_string(::getpid()) + ".zip";
    std::string bytes = test::MakeZip(path, items) ? test::ReadFile(path) : std::string();
    fs::remove(path);
    return bytes;
}

// These are the places an entry that escapes the target would land. init deletes both before every
// row and cleanup fails if either exists, which catches writes in /tmp that a snapshot of tmp_
// alone would not see.
const char* const kAbsoluteVictim = "/tmp/brackenfold-hostile-absolute.txt";
const char* const kClimbVictim = "/tmp/brackenfold-hostile-climb.txt";

// Checks what an extracted folder holds: "name" exists, "name=text" has that
// text, "name:bytes" has that size.
void VerifyFiles(const std::string& target, const QStringList& files)
{
    for (const QString& want : files) {
        // '=' is looked for first, so the expected text may itself contain ':'. For
        // "link=../../outside", eq is 4 and the name is "link". For "zeros.bin:268435456", eq is
        // -1 and colon is 9, so the name is "zeros.bin" and the size 268435456 is compared.
        const qsizetype eq = want.indexOf('='), colon = want.lastIndexOf(':');
        const QString name = eq >= 0 ? want.left(eq) : colon >= 0 ? want.left(colon) : want;
        const std::string path = target + "/" + name.toStdString();
        // symlink_status does not follow links, so an entry made as a symbolic link counts as
        // missing even when it points at a regular file. The failure message then lists every file
        // actually extracted.
        if (!fs::is_regular_file(fs::symlink_status(path))) {
            QStringList found;
            for (const std::string& f : test::ListFiles(target))
                found << QString::fromStdString(f).toHtmlEscaped();
            // QFAIL returns from VerifyFiles, so the reads below never run on a missing path.
            QFAIL(qPrintable("missing " + name + "; found: " + found.join(", ")));
        }
        if (eq >= 0)
            QCOMPARE(QString::fromStdString(test::ReadFile(path)), want.mid(eq + 1));
        else if (colon >= 0)
            QCOMPARE(qint64(fs::file_size(path)), want.mid(colon + 1).toLongLong());
    }
}

}  // namespace

// Registers Build with Qt's type system so a std::function can be stored in a QTest data column
// and read back with QFETCH.
Q_DECLARE_METATYPE(Build)

class TestHostileArchives : public QObject {
    Q_OBJECT
    QTemporaryDir tmp_;
    // Gives each row its own "rowN" folder under tmp_. The counter is shared by corpus and
    // peerArchives and is never reset, so no two rows reuse a folder.
    int rows_ = 0;

    // Hands `zip` to a fresh handler as the dispatcher does for an added
    // file, and checks what every archive, hostile or not, must leave.
    std::string Handle(const std::string& zip, const std::string& target, bool expectWrites, RecordingPending& pending)
    {
        // The snapshots cover the whole temporary tree rather than only this row's folder, so a
        // write into a sibling folder such as "outside" also shows up.
        const std::string root = tmp_.path().toStdString();
        const Tree before = Snapshot(root);
        ArchiveHandler handler(pending, nullptr);
        const std::string line = handler.HandleArchive(zip, "", false);
        const Tree after = Snapshot(root);
        // When writes are expected, only the target's subtree (relative to root) may change.
        // Otherwise `allowed` is empty and ChangedOutside allows nothing, so any file the handler
        // creates, even inside the target, is reported.
        const QStringList outside = ChangedOutside(before, after, expectWrites ? fs::relative(target, root).string() : "");
        // QVERIFY2, QCOMPARE and QFAIL expand to a bare `return`, which cannot compile in a
        // function returning std::string and would skip the later checks. Each check therefore
        // runs in its own lambda, records a failure and lets Handle continue.
        [&] { QVERIFY2(outside.isEmpty(), qPrintable(outside.join(", "))); }();
        [&] { QCOMPARE(StagingLeft(root), QStringList()); }();
        [&] { QVERIFY2(!HasControlCharacter(line), qPrintable(QString::fromStdString(line).toHtmlEscaped())); }();
        // Snapshot labels symbolic links "link to …", so any link created anywhere under tmp_
        // fails the row. The symlink rows instead expect a regular file whose text is the link
        // target.
        for (const auto& [path, what] : after) {
            if (what.starts_with("link"))
                [&] { QFAIL(qPrintable("a symbolic link was made: " + QString::fromStdString(path))); }();
        }
        return line;
    }

private slots:
    // Runs before every row of every test function, so a victim file left by an earlier run cannot
    // fail this row.
    void init()
    {
        fs::remove(kAbsoluteVictim);
        fs::remove(kClimbVictim);
    }
    // Runs after every row. The row's Tmpfs is a local in corpus and has already unmounted by the
    // time the loop below removes the folders.
    void cleanup()
    {
        QVERIFY(!fs::exists(kAbsoluteVictim));
        QVERIFY(!fs::exists(kClimbVictim));
        // Each row sees the whole temporary tree, so the last row's files go.
        for (const auto& entry : fs::directory_iterator(tmp_.path().toStdString()))
            fs::remove_all(entry.path());
    }

    void corpus_data()
    {
        QTest::addColumn<Build>("build");
        QTest::addColumn<QString>("tmpfs");     // options of a tmpfs mounted on the watched folder, if any
        QTest::addColumn<QString>("outcome");   // unzipped, refused or ignored
        QTest::addColumn<QString>("reason");    // part of the error text when refused
        QTest::addColumn<int>("count");         // files extracted
        QTest::addColumn<QStringList>("files");  // see VerifyFiles
        // A null QString, used where a row mounts no tmpfs or has no refusal reason.
        const QString none;

        // Names.
        QTest::newRow("absolute name") << Libzip({Item(kAbsoluteVictim, "evil")}) << none << "unzipped" << none << 1
                                       << QStringList{"brackenfold-hostile-absolute.txt=evil"};
        // Thirty "../" steps are more than the depth of the temporary folder, so a plain path join
        // would reach the filesystem root and then /tmp. The row expects only the base name inside
        // the target.
        std::string climb;
        for (int i = 0; i < 30; ++i)
            climb += "../";
        QTest::newRow("climbing with ..") << Libzip({Item(climb + "tmp/brackenfold-hostile-climb.txt", "evil")}) << none
                                          << "unzipped" << none << 1 << QStringList{"brackenfold-hostile-climb.txt=evil"};
        QTest::newRow("climbing three levels") << Libzip({Item("../../../evil.txt", "evil")}) << none << "unzipped" << none << 1
                                               << QStringList{"evil.txt=evil"};
        QTest::newRow("climbing with backslashes") << Libzip({Item("..\\..\\..\\evil.txt", "evil")}) << none << "unzipped" << none
                                                   << 1 << QStringList{"evil.txt=evil"};
        // Entries named ".." and "" yield no file, so count is 1 and only ok.txt is checked.
        QTest::newRow("name that is only ..") << Raw([] { return std::vector{Stored("..", "dots"), Stored("ok.txt", "ok")}; })
                                              << none << "unzipped" << none << 1 << QStringList{"ok.txt=ok"};
        QTest::newRow("empty name") << Raw([] { return std::vector{Stored("", "nameless"), Stored("ok.txt", "ok")}; }) << none
                                    << "unzipped" << none << 1 << QStringList{"ok.txt=ok"};
        // Each control character in a name is expected to become '_', as "two_lines.txt" and
        // "tab_here_.txt" show.
        QTest::newRow("newline in a name") << Libzip({Item("two\nlines.txt", "nl")}) << none << "unzipped" << none << 1
                                           << QStringList{"two_lines.txt=nl"};
        QTest::newRow("tab and carriage return in a name") << Raw([] { return std::vector{Stored("tab\there\r.txt", "tr")}; })
                                                          << none << "unzipped" << none << 1 << QStringList{"tab_here_.txt=tr"};
        // Without the UTF-8 flag other control bytes are CP437 glyphs; with
        // it libzip refuses the name.
        QTest::newRow("control bytes in a CP437 name") << Raw([] { return std::vector{Stored("\x1b[2Jbell\x07.txt", "cc")}; })
                                                       << none << "unzipped" << none << 1
                                                       << QStringList{QString::fromUtf8("\u2190[2Jbell\u2022.txt=cc")};
        QTest::newRow("control bytes in a UTF-8 name") << Raw([] {
            RawEntry e = Stored("\x1b[2Jbell\x07.txt", "cc");
            e.flags = 0x800;
            return std::vector{e};
        }) << none << "refused" << "damaged archive" << 0 << QStringList{};
        // After the newline, the entry name holds text shaped like another result line. The entry
        // is refused for lack of a password, and the check on control characters in Handle ensures
        // that name cannot split the output into two lines.
        QTest::newRow("newline in the name of an entry that cannot be read")
            << Libzip({Secret("x\n/srv/in/forged.zip : Unzipped", "s", ZIP_EM_TRAD_PKWARE)}) << none << "refused"
            << "no password given" << 0 << QStringList{};
        // A name of 300 + 4 bytes is longer than 255, and the whole archive is refused: the valid
        // ok.txt is not extracted either (count 0, target absent).
        QTest::newRow("name longer than 255 bytes") << Libzip({Item("ok.txt", "ok"), Item(std::string(300, 'n') + ".txt", "long")})
                                                    << none << "refused" << "name too long for the file system" << 0
                                                    << QStringList{};
        // An entry whose name begins with the staging prefix is expected to be written with a
        // leading '_', so StagingLeft does not count it as leftover.
        QTest::newRow("name like a staging folder") << Libzip({Item(std::string(kStagingPrefix) + "x", "mine")}) << none
                                                    << "unzipped" << none << 1
                                                    << QStringList{QString("_") + kStagingPrefix + "x=mine"};
        // With folders dropped both entries map to a.txt. The first entry in archive order is
        // kept, so the file reads "from x".
        QTest::newRow("two entries collide once folders are dropped")
            << Libzip({Item("x/a.txt", "from x"), Item("y/a.txt", "from y")}) << none << "unzipped" << none << 1
            << QStringList{"a.txt=from x"};
        // external_attr 0o120777 << 16 with create_system 3 marks 'link' as a Unix symbolic link.
        // The rows expect a plain file holding the link text and "link/evil.txt" landing as
        // evil.txt, with no link created (Handle checks).
        QTest::newRow("symlink entry, then an entry through it")
            << Python("import zipfile,sys\n"
                      "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                      "i=zipfile.ZipInfo('link'); i.create_system=3; i.external_attr=0o120777<<16\n"
                      "z.writestr(i,'../../outside')\n"
                      "z.writestr('link/evil.txt','evil')\n"
                      "z.close()\n")
            << none << "unzipped" << none << 2 << QStringList{"link=../../outside", "evil.txt=evil"};

        // Bombs.
        QTest::newRow("overlapping entries (zip bomb)") << Raw([] {
            // One 1 MiB entry plus 999 central-directory entries that all point at its local
            // header: 1000 MiB declared from about 1 MiB of stored data.
            std::vector<RawEntry> e {Stored("a", std::string(1 << 20, 'A'))};
            for (int i = 1; i < 1000; ++i) {
                RawEntry copy = e[0];
                copy.name = "copy" + std::to_string(i);
                copy.shareLocalOf = 0;
                e.push_back(copy);
            }
            return e;
        }) << none << "refused" << "overlapping entries" << 0 << QStringList{};
        // 256 MiB of zeros is 256 × 1048576 = 268435456 bytes, the size VerifyFiles checks.
        QTest::newRow("high-ratio bomb with room for it") << Raw([] { return std::vector{ZeroBomb("zeros.bin", 256)}; }) << none
                                                          << "unzipped" << none << 1 << QStringList{"zeros.bin:268435456"};
        // 3584 MiB is 3758096384 bytes, under 4 GiB so ZeroBomb needs no zip64, and far more than
        // the 64 MiB tmpfs mounted on the watched folder.
        QTest::newRow("high-ratio bomb on a small disk") << Raw([] { return std::vector{ZeroBomb("zeros.bin", 3584)}; })
                                                         << "size=64m" << "refused" << "not enough free space" << 0
                                                         << QStringList{};
        // The stream still inflates to 64 MiB and the CRC matches that data, but the header
        // declares only 1000 bytes.
        QTest::newRow("data longer than its declared size") << Raw([] {
            RawEntry e = ZeroBomb("small.bin", 64);
            e.size = 1000;
            return std::vector{e};
        }) << none << "refused" << "longer than its declared size" << 0 << QStringList{};

        // Damage and framing.
        QTest::newRow("truncated") << Mangled({Item("a.txt", kAlpha), Item("b.txt", "beta")}, [](std::string& b) { b.resize(b.size() / 2); })
                                   << none << "refused" << "truncated" << 0 << QStringList{};
        // ok.txt comes first so a valid entry precedes the damaged one. a.txt is stored, so its
        // data sits verbatim in the file, and replacing the first 'h' with 'j' leaves the sizes
        // intact while breaking the CRC.
        QTest::newRow("bad CRC") << Mangled({Item("ok.txt", "ok"), Item("a.txt", "hello, world", ZIP_CM_STORE)},
                                            [](std::string& b) { b[b.find("hello, world")] = 'j'; })
                                 << none << "refused" << "CRC error" << 0 << QStringList{};
        // "MZ" plus 98 filler bytes puts the archive at offset 100. The file does not begin with
        // "PK", so the handler is expected to treat it as not an archive: no output line and no
        // pending calls.
        QTest::newRow("junk before, not starting with PK")
            << Build([](const std::string& zip, const std::string&) { return Write(zip, "MZ" + std::string(98, '\x90') + ZipBytes({Item("a.txt", "a")})); })
            << none << "ignored" << none << 0 << QStringList{};
        // Same 100-byte offset, but the file begins with "PK", so it is expected to be refused
        // with a reason that names the 100 bytes.
        QTest::newRow("junk before, starting with PK")
            << Build([](const std::string& zip, const std::string&) { return Write(zip, "PK" + std::string(98, 'j') + ZipBytes({Item("a.txt", "a")})); })
            << none << "refused" << "starts after 100 bytes of other data" << 0 << QStringList{};
        // 500 bytes after the end record are tolerated, and the entry extracts normally.
        QTest::newRow("junk after") << Mangled({Item("a.txt", "a")}, [](std::string& b) { b += std::string(500, 'j'); }) << none
                                    << "unzipped" << none << 1 << QStringList{"a.txt=a"};
        QTest::newRow("zip64 (Info-ZIP zip -fz)") << Tool("zip", {"-q", "-r", "-fz", "ZIP", "tree"}) << none << "unzipped" << none
                                                 << 2 << QStringList{"a.txt", "b.txt=beta"};
        QTest::newRow("empty archive") << Python("import zipfile,sys\nzipfile.ZipFile(sys.argv[1],'w').close()\n") << none
                                       << "unzipped" << none << 0 << QStringList{};

        // Methods and encryption libzip cannot read, or needs a password for.
        for (const char* method : {"Deflate64", "LZMA", "PPMd", "xz"})
            QTest::addRow("%s (7-Zip)", method) << Tool("7zz", {"a", "-tzip", QString("-mm=") + method, "ZIP", "tree"}) << none
                                                << "refused" << QString("unsupported compression method (%1)").arg(method)
                                                << 0 << QStringList{};
        // The plain entry beside it does not save the archive. The reason must name the encrypted
        // entry.
        QTest::newRow("ZipCrypto, no password") << Libzip({Item("plain.txt", "p"), Secret("secret.txt", "s", ZIP_EM_TRAD_PKWARE)})
                                                << none << "refused" << "no password given for the encrypted entry 'secret.txt'"
                                                << 0 << QStringList{};
        QTest::newRow("AES-256, no password (7-Zip)") << Tool("7zz", {"a", "-tzip", "-mem=AES256", "-psecret", "ZIP", "tree"})
                                                      << none << "refused" << "no password given for the encrypted entry" << 0
                                                      << QStringList{};
        // A RAR file with a .zip name must be refused with the archive type named, not ignored.
        QTest::newRow("RAR named .zip") << Peer("la-rar5-renamed.zip") << none << "refused" << "not a zip archive (RAR archive)"
                                        << 0 << QStringList{};

        // Size.
        QTest::newRow("20,000 tiny entries") << Build([](const std::string& zip, const std::string&) {
            // Entries are spread over seven folders d0 to d6, but every file name f<i> is unique,
            // so flattening still yields 20000 files. f19999 sits in d0, since 19999 = 7 × 2857.
            std::vector<test::ZipItem> items;
            for (int i = 0; i < 20000; ++i)
                items.push_back(Item("d" + std::to_string(i % 7) + "/f" + std::to_string(i), std::to_string(i), ZIP_CM_STORE));
            return test::MakeZip(zip, items) ? QString() : QString("libzip failed");
        }) << none << "unzipped" << none << 20000 << QStringList{"f0=0", "f19999=19999"};

        // Sound archives from every common writer keep extracting.
        const QStringList tree{"a.txt=" + QString::fromStdString(kAlpha), "b.txt=beta"};
        // Sound archives from different writers must keep extracting to the flattened tree with
        // the same contents.
        QTest::newRow("valid: Info-ZIP zip") << Tool("zip", {"-q", "-r", "ZIP", "tree"}) << none << "unzipped" << none << 2 << tree;
        QTest::newRow("valid: bsdtar") << Tool("bsdtar", {"-a", "-cf", "ZIP", "tree"}) << none << "unzipped" << none << 2 << tree;
        QTest::newRow("valid: 7-Zip") << Tool("7zz", {"a", "-tzip", "ZIP", "tree"}) << none << "unzipped" << none << 2 << tree;
        QTest::newRow("valid: 7-Zip bzip2") << Tool("7zz", {"a", "-tzip", "-mm=BZip2", "ZIP", "tree"}) << none << "unzipped" << none
                                            << 2 << tree;
        QTest::newRow("valid: python zipfile") << Python("import zipfile,sys\n"
                                                         "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                                                         "z.writestr('tree/a.txt','a'*3000); z.writestr('tree/sub/b.txt','beta'); z.close()\n")
                                               << none << "unzipped" << none << 2 << tree;
        // Adds an explicit "tree/" folder entry with no data, which must not become a file.
        QTest::newRow("valid: libzip") << Libzip({Item("tree/", ""), Item("tree/a.txt", kAlpha), Item("tree/sub/b.txt", "beta")})
                                       << none << "unzipped" << none << 2 << tree;
    }

    void corpus()
    {
        QFETCH(Build, build);
        QFETCH(QString, tmpfs);
        QFETCH(QString, outcome);
        QFETCH(QString, reason);
        QFETCH(int, count);
        QFETCH(QStringList, files);

        // Each row gets a fresh folder holding the watched folder "in", a scratch folder "work"
        // and a sibling "outside".
        const std::string root = tmp_.path().toStdString() + "/row" + std::to_string(++rows_);
        const std::string in = root + "/in", work = root + "/work";
        fs::create_directories(in);
        fs::create_directories(work);
        // outside/keep.txt already exists in the before-snapshot, so any change or removal of it
        // is reported by Handle.
        fs::create_directories(root + "/outside");
        test::WriteFile(root + "/outside/keep.txt", "outside");
        // Declared in corpus so the mount ends when corpus returns, before cleanup deletes the
        // row's folders. A failed mount, which needs root, skips the row.
        std::unique_ptr<Tmpfs> disk;
        if (!tmpfs.isEmpty()) {
            // Mounted on "in", so the archive and the target share the small disk while "work"
            // does not.
            disk = std::make_unique<Tmpfs>(in, tmpfs.toStdString());
            if (!disk->mounted())
                QSKIP("cannot mount a tmpfs (needs root)");
        }
        // The target is the archive path without ".zip"; it is the only subtree that may change
        // when a row unzips.
        const std::string zip = in + "/hostile.zip", target = in + "/hostile";
        const QString built = build(zip, work);
        if (built.startsWith("skip:"))
            QSKIP(qPrintable(built.mid(5)));
        QVERIFY2(built.isEmpty(), qPrintable(built));

        RecordingPending pending;
        const std::string line = Handle(zip, target, outcome == "unzipped", pending);
        // Checks that failed in Handle did not return from corpus, so this stops further
        // comparisons after the first failure.
        if (QTest::currentTestFailed())
            return;
        const QString shown = QString::fromStdString(line);
        if (outcome == "ignored") {
            QCOMPARE(shown, QString());
            QCOMPARE(pending.calls, QStringList());
            return;
        }
        // Refused and unzipped rows both expect exactly one removal of the archive path from the
        // pending list.
        QCOMPARE(pending.calls, QStringList{"remove " + QString::fromStdString(zip)});
        if (outcome == "refused") {
            // The line must begin with the archive path plus the cannot-unzip suffix and must
            // contain the row's reason. The target folder must not exist.
            QVERIFY2(line.starts_with(zip + kCannotUnzipSuffix) && shown.contains(reason), qPrintable(shown));
            QVERIFY(!fs::exists(target));
            return;
        }
        QCOMPARE(shown, QString::fromStdString(zip + kUnzippedSuffix));
        // The file count comes first and then VerifyFiles checks the named files. A row with count
        // 0 and no files still passes only if the target exists and is empty.
        QCOMPARE(int(test::ListFiles(target).size()), count);
        VerifyFiles(target, files);
    }

    // Every archive taken from other readers' test suites: written-down
    // outcome, nothing outside the target, nothing left behind.
    void peerArchives_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("outcome");
        // QSKIP in a data function skips the whole peerArchives test when the folder is missing.
        const std::string dir = test::PeerArchiveDir();
        if (dir.empty())
            QSKIP("peer archives not found");
        // u: unzipped, r: refused with a reason, i: not an archive by its first bytes.
        static const std::map<QString, QString> expected = {
            {"go-comment-truncated.zip", "r"}, {"go-dd.zip", "u"}, {"go-dupdir.zip", "u"},
            {"go-readme-notzip.zip", "i"}, {"go-symlink.zip", "u"}, {"go-test-badbase.zip", "r"},
            {"go-test-baddirsz.zip", "r"}, {"go-test-prefix.zip", "i"}, {"go-test-trailing-junk.zip", "u"},
            {"go-test.zip", "u"}, {"go-utf8-infozip.zip", "u"}, {"go-utf8-osx.zip", "u"},
            {"go-zip64.zip", "u"}, {"la-bzip2.zip", "u"}, {"la-encryption-partially.zip", "r"},
            {"la-filename-cp932.zip", "u"}, {"la-filename-koi8r.zip", "u"}, {"la-filename-utf8-ru.zip", "u"},
            {"la-invalid-trad-eocd.zip", "u"}, {"la-length-at-end.zip", "u"}, {"la-lzma.zip", "r"},
            {"la-mac-metadata.zip", "u"}, {"la-nested.zip", "u"}, {"la-padded2.zip", "u"},
            {"la-ppmd8.zip", "r"}, {"la-rar4-renamed.zip", "r"}, {"la-rar5-renamed.zip", "r"},
            {"la-sfx.zip", "i"}, {"la-size-exceeds-declared.zip", "r"}, {"la-strong-encryption.zip", "r"},
            {"la-symlink-unknown-method.zip", "r"}, {"la-symlink.zip", "u"}, {"la-usize-off-by-4gib.zip", "r"},
            {"la-winzip-aes256.zip", "r"}, {"la-xz-multi.zip", "r"}, {"la-zip64a.zip", "u"},
            {"la-zipcrypto.zip", "r"}, {"la-zstd.zip", "r"}, {"lz-encrypt-aes256.zip", "r"},
            {"lz-encrypt-zipcrypto.zip", "r"}, {"lz-filename-duplicate.zip", "u"}, {"lz-filename-empty.zip", "u"},
            {"lz-filename-nul-byte.zip", "u"}, {"lz-hmac-error.zip", "r"}, {"lz-incons-data.zip", "r"},
            {"lz-incons-local-filename.zip", "u"}, {"lz-junk-at-start.zip", "i"}, {"lz-multidisk.zip", "r"},
            {"lz-streamed-zip64.zip", "u"}, {"lz-test-cp437.zip", "u"}, {"lz-test-utf8-unmarked.zip", "u"},
            {"lz-testbzip2broken.zip", "r"}, {"lz-testcomment.zip", "u"}, {"lz-testempty.zip", "u"},
            {"lz-testfile-truncated.zip", "r"}, {"lz-zip-in-archive-comment.zip", "u"}, {"lz-zip64-stdin-fifo.zip", "u"},
            {"py-zip-cp437-header.zip", "u"}, {"py-zipdir.zip", "u"}, {"zipslip-tar-renamed.zip", "i"},
            {"zipslip-zip-slip-win.zip", "u"}, {"zipslip-zip-slip.zip", "u"},
        };
        // Every .zip in the folder becomes a row, sorted by name for a stable order. A file
        // missing from `expected` gets the outcome "no outcome written", which peerArchives fails,
        // so each new peer archive needs an entry.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() == ".zip")
                names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            const QString name = QString::fromStdString(n);
            const auto it = expected.find(name);
            QTest::newRow(n.c_str()) << name << (it == expected.end() ? QString("no outcome written") : it->second);
        }
    }
    void peerArchives()
    {
        QFETCH(QString, name);
        QFETCH(QString, outcome);
        // Shares the row counter with corpus, so peer rows never reuse a corpus row's folder.
        const std::string root = tmp_.path().toStdString() + "/row" + std::to_string(++rows_);
        const std::string in = root + "/in";
        fs::create_directories(in);
        const std::string zip = in + "/" + name.toStdString();
        fs::copy_file(test::PeerArchiveDir() + "/" + name.toStdString(), zip);
        // Cuts the path at its last '.', so ".../in/go-dd.zip" gives ".../in/go-dd".
        const std::string target = zip.substr(0, zip.rfind('.'));
        RecordingPending pending;
        const std::string line = Handle(zip, target, outcome == "u", pending);
        if (QTest::currentTestFailed())
            return;
        const QString shown = QString::fromStdString(line);
        // "i" expects no output line. "r" expects the cannot-unzip prefix, a line more than 25
        // characters longer than the archive path, and no target. "u" expects the unzipped line.
        // Any other outcome string fails with the line shown.
        if (outcome == "i")
            QCOMPARE(shown, QString());
        else if (outcome == "r")
            QVERIFY2(line.starts_with(zip + kCannotUnzipSuffix) && line.size() > zip.size() + 25 && !fs::exists(target),
                     qPrintable(shown));
        else if (outcome == "u")
            QCOMPARE(shown, QString::fromStdString(zip + kUnzippedSuffix));
        else
            QFAIL(qPrintable(outcome + ": " + shown));
    }
};

// Supplies main() without a GUI application, running every private slot of TestHostileArchives in
// order.
QTEST_GUILESS_MAIN(TestHostileArchives)
#include "tst_hostile_archives.moc"

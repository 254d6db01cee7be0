// Change records, their decoding and dispatch, and the pending list.
#include <QtTest>

#include <sys/stat.h>

#include "ChangeRecord.h"
#include "Dispatch.h"
#include "PendingArchives.h"
#include "TestSupport.h"

using namespace bf;

namespace {

// One handler invocation as Recorder sees it: the absolute path the dispatcher built and whether
// it asked for an overwrite.
struct Call {
    std::string path;
    bool overwrite;
};

// Test double for the dispatcher's two callbacks. Handle() records each call and answers with
// reply(path), and Sink() collects every emitted line. Both lambdas capture this, so the Recorder
// must outlive any Dispatcher given them. reply defaults to "<path> : Unzipped", the text the
// dispatch tests expect to see echoed back as a line.
struct Recorder {
    std::vector<Call> calls;
    std::vector<DispatchLine> lines;
    std::function<std::string(const std::string&)> reply = [](const std::string& p) { return p + " : Unzipped"; };

    Dispatcher::HandleFn Handle()
    {
        return [this](const std::string& path, const std::string& destination, bool overwrite) {
            calls.push_back({path, overwrite});
            // The dispatcher under test passes no destination, and a non-empty one trips this
            // assertion in debug builds.
            Q_ASSERT(destination.empty());
            return reply(path);
        };
    }
    Dispatcher::Emit Sink()
    {
        return [this](const DispatchLine& l) { lines.push_back(l); };
    }
};

// Walks a batch the way a reader would: it starts at offset 0, decodes a record, then jumps by
// NextEntryOffset. A zero offset marks the last record. A failed ReadChangeRecord stops the walk
// early, so a malformed batch yields only the records before the fault.
std::vector<std::pair<uint32_t, std::string>> DecodeAll(const ChangeBuffer& batch)
{
    std::vector<std::pair<uint32_t, std::string>> out;
    size_t offset = 0;
    ChangeRecord rec;
    while (ReadChangeRecord(batch.data(), batch.size(), offset, rec)) {
        out.emplace_back(rec.Action, Utf16ToName(rec.FileName));
        if (rec.NextEntryOffset == 0)
            break;
        offset += rec.NextEntryOffset;
    }
    return out;
}

}  // namespace

class TestDispatch : public QObject {
    Q_OBJECT
private slots:
    // Each row is a raw byte name. Besides valid UTF-8, the rows include sequences that are not
    // valid UTF-8, and every one must come back unchanged.
    void namesRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("ascii") << QByteArray("photos.zip");
        QTest::newRow("sub-folder") << QByteArray("a/b/c.zip");
        QTest::newRow("utf-8") << QByteArray("f\xc3\xb6to \xe6\x97\xa5\xf0\x9f\x98\x80.zip");
        QTest::newRow("latin-1 byte, not utf-8") << QByteArray("caf\xe9.zip");
        QTest::newRow("stray continuation bytes") << QByteArray("\x80\xbf\xff.zip");
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80.zip");
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf.zip");
        QTest::newRow("truncated sequence at end") << QByteArray("a.zip\xe6\x97");
    }
    void namesRoundTrip()
    {
        QFETCH(QByteArray, name);
        const std::string bytes(name.constData(), static_cast<size_t>(name.size()));
        // The conversion pair must be byte-exact in both directions, including for invalid input,
        // before the name is also pushed through a batch and decoded.
        QCOMPARE(Utf16ToName(NameToUtf16(bytes)), bytes);
        ChangeBatcher batcher;
        batcher.Add(FILE_ACTION_ADDED, bytes);
        auto batches = batcher.Take();
        QCOMPARE(batches.size(), size_t(1));
        const auto records = DecodeAll(batches[0]);
        QCOMPARE(records.size(), size_t(1));
        QCOMPARE(records[0].second, bytes);
    }

    void batchesHoldWholeRecordsInOrder()
    {
        ChangeBatcher batcher;
        std::vector<std::string> names;
        // Names grow by i % 40 extra characters, so record sizes vary and 150 of them spill across
        // several buffers.
        for (int i = 0; i < 150; ++i) {
            names.push_back("folder-" + std::to_string(i) + "/archive-" + std::string(size_t(i % 40), 'x') + ".zip");
            batcher.Add(FILE_ACTION_ADDED, names.back());
        }
        const std::string huge(700, 'n');  // 1,412 bytes as a record: travels alone
        batcher.Add(FILE_ACTION_REMOVED, huge);
        std::vector<std::string> seen;
        for (const ChangeBuffer& b : batcher.Take()) {
            // A batch may exceed kChangeBufferSize only when it carries a single oversized record.
            QVERIFY(b.size() <= kChangeBufferSize || DecodeAll(b).size() == 1);
            // Every batch length must be a multiple of 4 bytes.
            QCOMPARE(b.size() % 4, size_t(0));
            for (auto& [action, name] : DecodeAll(b))
                seen.push_back(name);
        }
        names.push_back(huge);
        // Decoding the batches in order reproduces the insertion order, with the oversized name
        // last.
        QCOMPARE(seen, names);
    }

    void recordPastTheEndIsRefused()
    {
        ChangeBatcher batcher;
        batcher.Add(FILE_ACTION_ADDED, "a.zip");
        ChangeBuffer b = batcher.Take()[0];
        b[8] = 200;  // name length past the buffer
        ChangeRecord rec;
        rec.Action = 77;
        QVERIFY(!ReadChangeRecord(b.data(), b.size(), 0, rec));
        // A refused read leaves the output record untouched, so the marker value 77 survives.
        QCOMPARE(rec.Action, 77u);
        // Eight bytes are too few to hold a record here, so this read is refused as well.
        QVERIFY(!ReadChangeRecord(b.data(), 8, 0, rec));
    }

    void actions_data()
    {
        QTest::addColumn<uint32_t>("action");
        QTest::addColumn<bool>("handed");
        QTest::addColumn<bool>("overwrite");
        QTest::addColumn<bool>("lineReported");
        // Only an added file produces a reported line. A modified file is handed over with
        // overwrite set but reports nothing, and a rename's new name is handed over silently.
        // Removals, old names and an unknown code such as 9 are not handed over.
        QTest::newRow("added") << uint32_t(FILE_ACTION_ADDED) << true << false << true;
        QTest::newRow("removed") << uint32_t(FILE_ACTION_REMOVED) << false << false << false;
        QTest::newRow("modified") << uint32_t(FILE_ACTION_MODIFIED) << true << true << false;
        QTest::newRow("old name") << uint32_t(FILE_ACTION_RENAMED_OLD_NAME) << false << false << false;
        QTest::newRow("new name") << uint32_t(FILE_ACTION_RENAMED_NEW_NAME) << true << false << false;
        QTest::newRow("unknown action") << uint32_t(9) << false << false << false;
    }
    void actions()
    {
        QFETCH(uint32_t, action);
        QFETCH(bool, handed);
        QFETCH(bool, overwrite);
        QFETCH(bool, lineReported);
        PendingArchives pending;
        Recorder rec;
        // The root "/in" has no trailing slash, and the expected "/in/sub/x.zip" shows a separator
        // is inserted. The "/in/" roots below show that none is doubled.
        Dispatcher d(rec.Handle(), pending, "/in");
        ChangeBatcher batcher;
        batcher.Add(action, "sub/x.zip");
        const ChangeBuffer b = batcher.Take()[0];
        d.DecodeChange(b.data(), b.size(), rec.Sink());
        QCOMPARE(rec.calls.size(), size_t(handed ? 1 : 0));
        if (handed) {
            QCOMPARE(rec.calls[0].path, std::string("/in/sub/x.zip"));
            QCOMPARE(rec.calls[0].overwrite, overwrite);
        }
        QCOMPARE(rec.lines.size(), size_t(lineReported ? 1 : 0));
        if (lineReported) {
            QCOMPARE(rec.lines[0].text, std::string("/in/sub/x.zip : Unzipped"));
            QVERIFY(rec.lines[0].logged);
        }
        // LastRecord keeps the decoded action even for records that were not handed over.
        QCOMPARE(d.LastRecord().Action, action);
    }

    // Every record of a batch counts: a copy of three archives yields three lines.
    void everyRecordOfABatchIsActedOn()
    {
        PendingArchives pending;
        Recorder rec;
        Dispatcher d(rec.Handle(), pending, "/in/");
        ChangeBatcher batcher;
        for (const char* n : {"a.zip", "b.zip", "c.zip"})
            batcher.Add(FILE_ACTION_ADDED, n);
        const ChangeBuffer b = batcher.Take()[0];
        d.DecodeChange(b.data(), b.size(), rec.Sink());
        QCOMPARE(rec.lines.size(), size_t(3));
        QCOMPARE(rec.lines[2].text, std::string("/in/c.zip : Unzipped"));
    }

    void emptyHandlerTextReportsNothing()
    {
        PendingArchives pending;
        Recorder rec;
        // An empty reply stands for a handler that did nothing worth reporting.
        rec.reply = [](const std::string&) { return std::string(); };
        Dispatcher d(rec.Handle(), pending, "/in/");
        ChangeBatcher batcher;
        batcher.Add(FILE_ACTION_ADDED, "notes.txt");
        const ChangeBuffer b = batcher.Take()[0];
        d.DecodeChange(b.data(), b.size(), rec.Sink());
        // The dispatcher does not filter by extension: notes.txt reaches the handler, and only the
        // empty reply suppresses the line.
        QCOMPARE(rec.calls.size(), size_t(1));
        QVERIFY(rec.lines.empty());
    }

    // A pass that read nothing decodes nothing, and an old batch is not replayed.
    void nothingDeliveredDecodesNothing()
    {
        PendingArchives pending;
        Recorder rec;
        Dispatcher d(rec.Handle(), pending, "/in/");
        ChangeBatcher batcher;
        batcher.Add(FILE_ACTION_ADDED, "a.zip");
        const ChangeBuffer b = batcher.Take()[0];
        // The size passed in, not the buffer's own, bounds decoding. Zero means no records even
        // though b holds one.
        d.DecodeChange(b.data(), 0, rec.Sink());
        // A full-size buffer of zero bytes must produce no handler call either.
        ChangeBuffer zeros(kChangeBufferSize, 0);
        d.DecodeChange(zeros.data(), zeros.size(), rec.Sink());
        QVERIFY(rec.calls.empty());
        QVERIFY(rec.lines.empty());
    }

    void pendingListHasNoDuplicates()
    {
        PendingArchives p;
        p.AddPendingArchive("/a.zip");
        p.AddPendingArchive("/b.zip");
        p.AddPendingArchive("/a.zip");
        // A repeated add is ignored, and first-insertion order is kept.
        QCOMPARE(p.Entries(), (std::vector<std::string> {"/a.zip", "/b.zip"}));
        // Removing a path that is not listed changes nothing.
        p.RemovePendingArchive("/c.zip");
        p.RemovePendingArchive("/a.zip");
        QCOMPARE(p.Entries(), std::vector<std::string> {"/b.zip"});
    }

    // The retry hands each grown archive over once, drops entries that are gone
    // or are no archives, keeps empty ones, and shows lines without logging them.
    void retryIsBoundedAndNeverBlank()
    {
        test::IsolatedHome home;
        QTemporaryDir dir;
        const std::string root = dir.path().toStdString() + "/";
        // grown.zip has content and empty.zip has none. gone.zip is listed but never created, and
        // notes.txt has no archive extension.
        test::WriteFile(root + "grown.zip", "PK...");
        test::WriteFile(root + "empty.zip", "");
        test::WriteFile(root + "notes.txt", "text");
        PendingArchives pending;
        for (const char* n : {"gone.zip", "grown.zip", "empty.zip", "notes.txt"})
            pending.AddPendingArchive(root + n);
        Recorder rec;
        // Mimics a successful extraction: a path ending in "zip" is removed from the pending list
        // and reported, and anything else gets empty text.
        rec.reply = [&](const std::string& p) {
            if (p.size() >= 3 && p.compare(p.size() - 3, 3, "zip") == 0) {
                pending.RemovePendingArchive(p);
                return p + " : Unzipped";
            }
            return std::string();
        };
        Dispatcher d(rec.Handle(), pending, root);
        d.RetryPendingArchives(rec.Sink());
        QCOMPARE(rec.calls.size(), size_t(2));  // grown.zip and notes.txt, once each
        QCOMPARE(rec.lines.size(), size_t(1));
        QCOMPARE(rec.lines[0].text, root + "grown.zip : Unzipped");
        // Retry lines are emitted with logged false, unlike the lines DecodeChange produces for
        // added files.
        QVERIFY(!rec.lines[0].logged);
        // Only empty.zip remains. gone.zip and notes.txt were dropped by the retry itself and
        // grown.zip by the reply. empty.zip was never handed over, since the reply would have
        // removed it.
        QCOMPARE(pending.Entries(), std::vector<std::string> {root + "empty.zip"});
        d.RetryPendingArchives(rec.Sink());
        // The second pass hands nothing over, and empty.zip stays listed without being handed over
        // again.
        QCOMPARE(rec.calls.size(), size_t(2));
    }
};

QTEST_GUILESS_MAIN(TestDispatch)
#include "tst_dispatch.moc"

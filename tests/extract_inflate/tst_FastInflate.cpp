// The fast deflate decoder against zlib: identical bytes and CRC for every
// level and shape of data, and an error (never a short success) for damaged,
// cut or oversized streams.
#include "FastInflate.h"

#include <QTest>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using bf::FastInflate;
using bf::InflateError;
using bf::InflateExpect;
using bf::InflateResult;
using bf::InflateSplit;

// Checks the decoder against zlib's raw deflate on generated text, noise and mixes of both, which
// are compressed with zlib and then fed back through callbacks. Decode hands out the compressed
// bytes in chunks of a chosen size and collects the output. DecodeSplit also starts a second
// decoder on another thread partway into the stream and lets the owner copy that helper's output
// into its own through a splice callback. Every case shares the one inflater_ member, so each test
// also runs on a decoder that earlier cases left behind, including after errors.
Q_DECLARE_METATYPE(InflateError)

namespace {

using Bytes = std::vector<uint8_t>;

// Words with repeats, the way source text and logs compress.
Bytes Text(size_t n, unsigned seed)
{
    // The tokens differ in length and repeat often, so the compressor finds plenty of
    // back-references; the longest token has 11 characters.
    static const char* const words[] = {"archive", "folder ", "extract", "\n", "the ", "zip ",
                                        "0123456789", "brackenfold", "  ", "entry", ";\n\t"};
    // The fixed seed makes the output depend only on n and seed, so a failing row can be
    // reproduced exactly.
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n + 16);
    while (out.size() < n) {
        const char* w = words[rng() % std::size(words)];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    // The last token can run up to 10 bytes past n, which the n + 16 reserve already covers, so
    // trimming gives exactly n bytes.
    out.resize(n);
    return out;
}

// Incompressible noise, reproducible from the seed.
Bytes Random(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

// Alternating blocks of noise and text: both stored and coded deflate blocks.
Bytes Mix(size_t n)
{
    Bytes out;
    // Even blocks are 96 KiB of text, odd blocks are 64 KiB of noise plus the block number, so no
    // two noise parts have the same length; blocks 0 and 1 give 98304 + 65537 = 163841 bytes.
    for (unsigned block = 0; out.size() < n; ++block) {
        const Bytes part = block % 2 ? Random(64 * 1024 + block, block) : Text(96 * 1024, block);
        out.insert(out.end(), part.begin(), part.end());
    }
    // The last part is cut so the result is exactly n bytes.
    out.resize(n);
    return out;
}

// windowBits -15 makes a raw deflate stream with no zlib header or checksum, and a single deflate
// call writes it all into a buffer sized from deflateBound. With finish false, Z_SYNC_FLUSH ends
// on an empty stored block and never sets the final-block bit, so the stream has no end.
Bytes Deflate(const Bytes& data, int level, bool finish = true)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        qFatal("deflateInit2 failed");
    // The 64 spare bytes leave room for the sync-flush marker on top of deflateBound.
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, finish ? Z_FINISH : Z_SYNC_FLUSH);
    if (rc != (finish ? Z_STREAM_END : Z_OK))
        qFatal("deflate failed");
    // total_out is what deflate actually produced, so the unused tail of the buffer is dropped.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Starting from 0 gives the plain CRC-32, the value the expectations compare against.
uint32_t ZlibCrc(const Bytes& data)
{
    return static_cast<uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())));
}

// Writes deflate bits LSB first, Huffman codes MSB first, for hand-made streams.
class BitWriter {
public:
    // Writes the low n bits of value lowest first, the order deflate uses for header fields,
    // lengths and extra bits.
    void Bits(uint32_t value, int n)
    {
        for (int i = 0; i < n; ++i)
            Bit((value >> i) & 1u);
    }
    // Writes the code highest bit first, the order in which deflate stores Huffman codes.
    void Code(uint32_t code, int n)
    {
        for (int i = n - 1; i >= 0; --i)
            Bit((code >> i) & 1u);
    }
    // A partly filled last byte keeps zeros in its unused high bits.
    Bytes Done() { return bytes_; }

private:
    // Starts a new zero byte whenever used_ wraps to 0 and ORs the bit in at position used_;
    // Bits(1,1) then Bits(3,2) leaves the first byte at 0b111.
    void Bit(uint32_t b)
    {
        if (used_ == 0)
            bytes_.push_back(0);
        bytes_.back() = static_cast<uint8_t>(bytes_.back() | (b << used_));
        used_ = (used_ + 1) % 8;
    }
    Bytes bytes_;
    int used_ = 0;
};

// One decode's outcome; spliced records whether the owner copied any bytes from a helper.
struct Run {
    InflateResult result;
    Bytes out;
    bool spliced = false;
};

// The kinds of trouble the split test injects, compared against a one-thread decode of the same
// input.
enum class Damage { None, FlipLate, DeclaredShort, WrongCrc, HelperGivesUp };

}  // namespace

// Registering Damage lets it serve as a QTest data column.
Q_DECLARE_METATYPE(Damage)

class TestFastInflate : public QObject {
    Q_OBJECT

    // One decoder for every case: reuse after errors is part of the contract.
    FastInflate inflater_;

    // Each read returns the smallest of cap, readChunk and what remains, and returns 0 once the
    // stream is used up. Each write appends and returns true so decoding goes on; expect stays
    // nullopt for rows that only test the stream itself.
    Run Decode(const Bytes& compressed, size_t readChunk = SIZE_MAX,
               std::optional<InflateExpect> expect = std::nullopt)
    {
        Run run;
        size_t pos = 0;
        run.result = inflater_.Inflate(
            [&](uint8_t* buf, size_t cap) -> int64_t {
                const size_t n = std::min({cap, readChunk, compressed.size() - pos});
                if (n)
                    std::memcpy(buf, compressed.data() + pos, n);
                pos += n;
                return static_cast<int64_t>(n);
            },
            [&](const uint8_t* data, size_t n) {
                run.out.insert(run.out.end(), data, data + n);
                return true;
            },
            expect);
        return run;
    }

    // The owner decodes from the start, a helper from `target` on another
    // thread. The owner's first read waits until the helper has written its
    // first exact bytes or ended, so a split happens wherever one can.
    Run DecodeSplit(const Bytes& compressed, InflateExpect expect, uint64_t target, bool helperGivesUp)
    {
        Run run;
        InflateSplit split;
        // The split must exist before either thread uses it, and a failure here ends the whole
        // test run.
        if (!split.Start(target))
            qFatal("the split did not start");
        std::mutex mutex;
        std::condition_variable changed;
        bool helperWrote = false, helperEnded = false;
        Bytes helperOut;
        std::thread helper([&] {
            // Abandon stands in for a helper that finds nothing, without reading a single byte.
            if (helperGivesUp) {
                split.Abandon();
            } else {
                FastInflate decoder;
                // The target is clamped so pos can never pass the end of the stream.
                size_t pos = std::min<size_t>(target, compressed.size());
                decoder.Help(
                    split,
                    [&](uint8_t* buf, size_t cap) -> int64_t {
                        const size_t n = std::min(cap, compressed.size() - pos);
                        if (n)
                            std::memcpy(buf, compressed.data() + pos, n);
                        pos += n;
                        return static_cast<int64_t>(n);
                    },
                    [&](const uint8_t* data, size_t n) {
                        // The owner's splice callback reads helperOut on the other thread, so
                        // every append happens under the mutex.
                        std::lock_guard lock(mutex);
                        helperOut.insert(helperOut.end(), data, data + n);
                        helperWrote = true;
                        changed.notify_all();
                        return true;
                    },
                    expect.size);
            }
            // Both branches end here, so the owner's wait always ends once the helper is done.
            std::lock_guard lock(mutex);
            helperEnded = true;
            changed.notify_all();
        });
        size_t pos = 0;
        size_t written = 0;  // the owner writes on from here, as a file offset would
        run.result = inflater_.Inflate(
            [&](uint8_t* buf, size_t cap) -> int64_t {
                // Only the owner's first read waits; later reads go straight through.
                if (pos == 0) {
                    std::unique_lock lock(mutex);
                    // The 60-second limit turns a hang into a fatal failure.
                    if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return helperWrote || helperEnded; }))
                        qFatal("the helper neither wrote nor ended");
                }
                const size_t n = std::min(cap, compressed.size() - pos);
                if (n)
                    std::memcpy(buf, compressed.data() + pos, n);
                pos += n;
                return static_cast<int64_t>(n);
            },
            [&](const uint8_t* data, size_t n) {
                // written counts only the owner's own writes, and a splice does not move it.
                // Growing to the larger size keeps spliced bytes that already lie past written.
                run.out.resize(std::max(run.out.size(), written + n));
                std::memcpy(run.out.data() + written, data, n);
                written += n;
                return true;
            },
            expect, &split,
            [&](uint64_t from, uint64_t at, uint64_t length) {
                std::lock_guard lock(mutex);
                if (from + length > helperOut.size())
                    return false;
                run.out.resize(std::max<size_t>(run.out.size(), at + length));
                std::memcpy(run.out.data() + at, helperOut.data() + from, length);
                run.spliced = true;
                return true;
            });
        // The lambdas hold references to this function's locals, so the helper must finish before
        // they go out of scope.
        helper.join();
        return run;
    }

private slots:
    void matchesZlib_data()
    {
        QTest::addColumn<Bytes>("data");
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("readChunk");
        // A 1 GiB limit is larger than any row, so every read is limited only by cap.
        const int whole = 1 << 30;
        QTest::newRow("empty entry") << Bytes{} << 6 << whole;
        QTest::newRow("one byte") << Bytes{'x'} << 6 << whole;
        QTest::newRow("text, stored blocks (level 0)") << Text(300 * 1024, 1) << 0 << whole;
        QTest::newRow("text, level 1") << Text(300 * 1024, 2) << 1 << whole;
        QTest::newRow("text, level 9, fed one byte at a time") << Text(100 * 1024, 3) << 9 << 1;
        QTest::newRow("one long run across output buffers") << Bytes(3 * 1024 * 1024, 'a') << 6 << 4096;
        QTest::newRow("10 MB random and text, level 1") << Mix(10 * 1024 * 1024) << 1 << whole;
        QTest::newRow("10 MB random and text, level 6, odd reads") << Mix(10 * 1024 * 1024) << 6 << 7777;
        QTest::newRow("10 MB random and text, level 9") << Mix(10 * 1024 * 1024) << 9 << whole;
    }
    void matchesZlib()
    {
        QFETCH(Bytes, data);
        QFETCH(int, level);
        QFETCH(int, readChunk);
        const uint32_t crc = ZlibCrc(data);
        // The expectation carries the true size and CRC, so a correct decode must also pass the
        // decoder's own checks.
        const Run run = Decode(Deflate(data, level), static_cast<size_t>(readChunk), InflateExpect{data.size(), crc});
        QVERIFY2(run.result.ok(), run.result.reason.c_str());
        QCOMPARE(run.result.bytesOut, data.size());
        QCOMPARE(run.result.crc, crc);
        QVERIFY(run.out == data);
    }

    void bytesAfterTheFinalBlockAreIgnored()
    {
        const Bytes data = Text(5000, 4);
        Bytes compressed = Deflate(data, 6);
        // Bytes that look like a zip data descriptor follow the final block; the decode must
        // succeed and return only the original data.
        compressed.insert(compressed.end(), {'P', 'K', 7, 8, 0, 0, 0, 0});
        const Run run = Decode(compressed);
        QVERIFY2(run.result.ok(), run.result.reason.c_str());
        QVERIFY(run.out == data);
    }

    void badStreamsFail_data()
    {
        QTest::addColumn<Bytes>("compressed");
        QTest::addColumn<InflateError>("error");
        const Bytes text = Text(200 * 1024, 5);
        const Bytes deflated = Deflate(text, 6);

        QTest::newRow("no data at all") << Bytes{} << InflateError::TruncatedData;
        QTest::newRow("cut after one byte") << Bytes(deflated.begin(), deflated.begin() + 1)
                                            << InflateError::TruncatedData;
        // The cast to long gives the signed offset that iterator arithmetic expects.
        QTest::newRow("cut in the middle") << Bytes(deflated.begin(), deflated.begin() + long(deflated.size() / 2))
                                           << InflateError::TruncatedData;
        QTest::newRow("flushed but never finished") << Deflate(text, 6, false) << InflateError::TruncatedData;

        // A final-block bit and then type bits 11, padded with 16 zero bits so the stream does not
        // end early.
        BitWriter reserved;
        reserved.Bits(1, 1);  // final
        reserved.Bits(3, 2);  // block type 3 does not exist
        reserved.Bits(0, 16);
        QTest::newRow("reserved block type") << reserved.Done() << InflateError::CorruptData;

        BitWriter badStored;
        badStored.Bits(1, 1);
        badStored.Bits(0, 2);  // stored
        badStored.Bits(0, 5);  // to the byte boundary
        // NLEN is 4 where the check needs 0xFFFB, while LEN agrees with the four payload bytes.
        badStored.Bits(4, 16);
        badStored.Bits(4, 16);  // must be the complement of the length
        badStored.Bits(0x61616161, 32);
        QTest::newRow("stored block length check broken") << badStored.Done() << InflateError::CorruptData;

        // No literal comes first, so any back-reference points before the output's start.
        BitWriter farBack;
        farBack.Bits(1, 1);
        farBack.Bits(1, 2);          // fixed codes
        farBack.Code(0b0000001, 7);  // length 3 ...
        farBack.Code(0, 5);          // ... at distance 1, before any output exists
        farBack.Code(0, 7);          // end of block
        QTest::newRow("distance before the start") << farBack.Done() << InflateError::CorruptData;
    }
    void badStreamsFail()
    {
        QFETCH(Bytes, compressed);
        QFETCH(InflateError, error);
        const Run run = Decode(compressed);
        QCOMPARE(run.result.error, error);
        // Every failure must also explain itself in reason.
        QVERIFY(!run.result.reason.empty());
    }

    void headerPromisesAreChecked_data()
    {
        QTest::addColumn<qint64>("sizeDelta");
        QTest::addColumn<quint32>("crcXor");
        QTest::addColumn<InflateError>("error");
        // With 2 MiB of data, a delta of -1 declares 2097151 bytes, so the real output runs past
        // the declared size.
        QTest::newRow("declared one byte short") << qint64(-1) << 0u << InflateError::LongerThanDeclared;
        QTest::newRow("declared one byte long") << qint64(1) << 0u << InflateError::ShorterThanDeclared;
        QTest::newRow("wrong CRC") << qint64(0) << 1u << InflateError::CrcMismatch;
    }
    void headerPromisesAreChecked()
    {
        QFETCH(qint64, sizeDelta);
        QFETCH(quint32, crcXor);
        QFETCH(InflateError, error);
        const Bytes data = Mix(2 * 1024 * 1024);
        // The size goes through qint64 so that a delta of -1 subtracts instead of wrapping.
        const InflateExpect expect{static_cast<uint64_t>(static_cast<qint64>(data.size()) + sizeDelta),
                                   ZlibCrc(data) ^ crcXor};
        const Run run = Decode(Deflate(data, 6), SIZE_MAX, expect);
        QCOMPARE(run.result.error, error);
        // Output never passes the larger of the declared and real sizes, and when the declaration
        // is short, nothing is written past it.
        QVERIFY(run.out.size() <= std::max<uint64_t>(expect.size, data.size()));
        if (error == InflateError::LongerThanDeclared)
            QVERIFY(run.out.size() <= expect.size);
    }

    // Whatever the helper finds, a split run ends exactly as one thread does:
    // the same bytes, or the same error with nothing past the declared size.
    void splitMatchesOneThread_data()
    {
        QTest::addColumn<Bytes>("data");
        QTest::addColumn<int>("level");
        QTest::addColumn<Damage>("damage");
        QTest::addColumn<bool>("mustSplice");
        // The same mix feeds several rows, so each kind of damage is judged on identical input.
        const Bytes mix = Mix(16 * 1024 * 1024);
        QTest::newRow("random and text, level 1") << mix << 1 << Damage::None << true;
        QTest::newRow("random and text, level 6") << Mix(12 * 1024 * 1024) << 6 << Damage::None << true;
        QTest::newRow("text whose window never settles") << Text(12 * 1024 * 1024, 6) << 6 << Damage::None << false;
        QTest::newRow("damaged after the target") << mix << 1 << Damage::FlipLate << false;
        QTest::newRow("declared one byte short") << mix << 1 << Damage::DeclaredShort << false;
        QTest::newRow("wrong CRC") << mix << 1 << Damage::WrongCrc << false;
        QTest::newRow("helper gives up at once") << mix << 1 << Damage::HelperGivesUp << false;
    }
    void splitMatchesOneThread()
    {
        QFETCH(Bytes, data);
        QFETCH(int, level);
        QFETCH(Damage, damage);
        QFETCH(bool, mustSplice);
        Bytes compressed = Deflate(data, level);
        InflateExpect expect{data.size(), ZlibCrc(data)};
        if (damage == Damage::FlipLate)
            compressed[compressed.size() * 4 / 5] ^= 0x20;
        if (damage == Damage::DeclaredShort)
            --expect.size;
        if (damage == Damage::WrongCrc)
            expect.crc ^= 1;

        const Run alone = Decode(compressed, SIZE_MAX, expect);
        // The target is a compressed-byte offset in the middle of the stream.
        const Run split = DecodeSplit(compressed, expect, compressed.size() / 2, damage == Damage::HelperGivesUp);
        // Whatever the helper did, the split run must end with the same error as the one-thread
        // run.
        QCOMPARE(split.result.error, alone.result.error);
        if (alone.result.ok()) {
            QVERIFY(split.out == data);
            QCOMPARE(split.result.bytesOut, data.size());
            QCOMPARE(split.result.crc, alone.result.crc);
        }
        QVERIFY(split.out.size() <= std::max<uint64_t>(expect.size, data.size()));
        if (damage == Damage::DeclaredShort)
            QVERIFY(split.out.size() <= expect.size);
        // Only rows with a clean, settled stream require the helper's output to be used.
        if (mustSplice)
            QVERIFY(split.spliced);
    }

    void hookFailuresStopDecoding()
    {
        const Bytes data = Mix(3 * 1024 * 1024);
        const Bytes compressed = Deflate(data, 6);

        size_t pos = 0;
        int writes = 0;
        InflateResult r = inflater_.Inflate(
            [&](uint8_t* buf, size_t cap) -> int64_t {
                const size_t n = std::min(cap, compressed.size() - pos);
                if (n)
                    std::memcpy(buf, compressed.data() + pos, n);
                pos += n;
                return static_cast<int64_t>(n);
            },
            [&](const uint8_t*, size_t) { return ++writes < 2; });
        QCOMPARE(r.error, InflateError::WriteFailed);
        QCOMPARE(writes, 2);

        int reads = 0;
        r = inflater_.Inflate(
            [&](uint8_t* buf, size_t cap) -> int64_t {
                // Only the first read delivers bytes; every later read reports -1, which must end
                // the decode with ReadFailed.
                if (reads++ > 0)
                    return -1;
                const size_t n = std::min(cap, compressed.size());
                if (n)
                    std::memcpy(buf, compressed.data(), n);
                return static_cast<int64_t>(n);
            },
            [](const uint8_t*, size_t) { return true; });
        QCOMPARE(r.error, InflateError::ReadFailed);
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestFastInflate)
#include "tst_FastInflate.moc"

// Decode speed of FastInflate against zlib's inflate on one raw deflate
// stream, both computing the CRC-32 of their output. Informal: run by
// bench/run's "inflate" figure, never by the test suite.
//   inflate_speed FILE.deflate SIZE CRC
#include "FastInflate.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One decoder's run: the bytes it produced, the CRC-32 of those bytes (0 unless decoding
// finished), and the wall time it took.
struct Outcome {
    uint64_t size = 0;
    uint32_t crc = 0;
    double seconds = 0;
};

Outcome WithZlib(const std::vector<uint8_t>& in)
{
    std::vector<uint8_t> out(bf::FastInflate::kOutputBufferSize);
    Outcome o;
    const auto t0 = Clock::now();
    z_stream z{};
    // Window bits of -15 select raw deflate with no zlib header or trailer, which matches the
    // input file.
    inflateInit2(&z, -15);
    size_t pos = 0;
    int rc = Z_OK;
    uLong crc = crc32(0L, nullptr, 0);
    // Loops until inflate returns something other than Z_OK, meaning Z_STREAM_END or an error.
    // Input goes in chunks of at most FastInflate's input buffer size, and the output buffer is
    // reused on each pass after its bytes are added to the CRC.
    while (rc == Z_OK) {
        if (z.avail_in == 0) {
            const size_t n = std::min(in.size() - pos, bf::FastInflate::kInputBufferSize);
            z.next_in = const_cast<uint8_t*>(in.data() + pos);
            z.avail_in = static_cast<uInt>(n);
            pos += n;
        }
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        const size_t produced = out.size() - z.avail_out;
        crc = crc32(crc, out.data(), static_cast<uInt>(produced));
        o.size += produced;
    }
    inflateEnd(&z);
    o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Only a stream that reached its end keeps its CRC, so a truncated or corrupt stream fails the
    // check in main.
    o.crc = rc == Z_STREAM_END ? static_cast<uint32_t>(crc) : 0;
    return o;
}

Outcome WithFastInflate(const std::vector<uint8_t>& in)
{
    bf::FastInflate inflater;
    Outcome o;
    const auto t0 = Clock::now();
    size_t pos = 0;
    // The input callback copies up to cap bytes from pos and returns 0 once the input is used up.
    // The output callback drops the data and returns true to go on, so only decoding and its CRC
    // are timed.
    const bf::InflateResult r = inflater.Inflate(
        [&](uint8_t* buf, size_t cap) -> int64_t {
            const size_t n = std::min(cap, in.size() - pos);
            std::memcpy(buf, in.data() + pos, n);
            pos += n;
            return static_cast<int64_t>(n);
        },
        [](const uint8_t*, size_t) { return true; });
    o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    o.size = r.bytesOut;
    o.crc = r.ok() ? r.crc : 0;
    return o;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: inflate_speed FILE.deflate SIZE CRC\n");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    const std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const uint64_t size = std::strtoull(argv[2], nullptr, 10);
    const auto crc = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));

    // Keeps the lowest time over three rounds for each decoder (index 0 FastInflate, index 1
    // zlib). A time counts only after that round's size and CRC match the expected values.
    double best[2] = {1e30, 1e30};
    for (int round = 0; round < 3; ++round) {
        const Outcome outcomes[2] = {WithFastInflate(in), WithZlib(in)};
        for (int i = 0; i < 2; ++i) {
            if (outcomes[i].size != size || outcomes[i].crc != crc) {
                std::printf("%s decoded %llu bytes with CRC %08x; expected %llu, %08x\n", i ? "zlib" : "FastInflate",
                            static_cast<unsigned long long>(outcomes[i].size), outcomes[i].crc,
                            static_cast<unsigned long long>(size), crc);
                return 1;
            }
            best[i] = std::min(best[i], outcomes[i].seconds);
        }
    }
    // MB means 10^6 bytes: 500000000 bytes decoded with a best time of 0.5 s gives fast_mbps=1000.
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("%.0f MB out of %.0f MB, best of 3 (CRC included): fast_mbps=%.0f zlib_mbps=%.0f\n", mb,
                static_cast<double>(in.size()) / 1e6, mb / best[0], mb / best[1]);
    return 0;
}

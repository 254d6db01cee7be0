// Extracts one archive with the zip reader engine and prints the time it
// took, so the engine can be profiled (callgrind, perf, strace -c) without
// the watcher around it. Informal: never run by the test suite. Built by hand
// against a build folder's libraries, from the repository's top folder:
//   g++ -O2 -g -std=c++20 -Iextract -Iapp bench/extract_once.cpp
//       build/extract/libbf_zipreader.a build/extract/libbf_fastinflate.a
//       -lzip -lz -lisal -lpthread -o /tmp/extract_once
//   /tmp/extract_once ARCHIVE DEST [THREADS]
#include "ZipReader.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: extract_once ARCHIVE DEST [THREADS]\n");
        return 2;
    }
    bf::ReaderOptions o;
    o.archive = argv[1];
    o.destination = argv[2];
    o.threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 0;
    bf::ReaderCallbacks quiet;
    const auto t0 = std::chrono::steady_clock::now();
    const bf::ReaderResult r = bf::RunZipReader(o, quiet);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    if (!r.ok()) {
        std::fprintf(stderr, "failed (%d): %s\n", static_cast<int>(r.status), r.reason.c_str());
        return 1;
    }
    std::printf("%.3f s\n", took.count());
    return 0;
}

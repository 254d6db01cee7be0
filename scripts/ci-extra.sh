#!/usr/bin/env bash
# The runs that go beyond ./dev test:
#   scripts/ci-extra.sh sanitize   the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer
#                                  (build-asan), then the tests that run threads under ThreadSanitizer
#                                  (build-tsan; the window's tests are left out there: Qt Widgets is not
#                                  built with ThreadSanitizer)
#   scripts/ci-extra.sh fuzz       the libFuzzer targets, built with clang (build-fuzz), each for
#                                  FUZZ_SECONDS seconds (default 60); any crash fails the run and its
#                                  input is kept in build-fuzz/crashes/
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_PACKAGES=(clang libclang-rt-14-dev)
JOBS="$(nproc)"

install_clang() {
  local missing=()
  for p in "${CLANG_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

sanitize() {
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
    -DBRACKENFOLD_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all >/dev/null
  cmake --build build-asan -j"$JOBS"
  ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j2

  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DBRACKENFOLD_GUI=OFF \
    -DBRACKENFOLD_SANITIZE=thread >/dev/null
  cmake --build build-tsan -j"$JOBS"
  TSAN_OPTIONS="halt_on_error=1:die_after_fork=0:ignore_noninstrumented_modules=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j2 -L 'monitor|inotify|end-to-end|extract|hostile'
}

fuzz() {
  install_clang
  local seconds="${FUZZ_SECONDS:-60}"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DBRACKENFOLD_GUI=OFF -DBRACKENFOLD_FUZZ=ON -DBRACKENFOLD_SANITIZE=address,undefined \
    -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all >/dev/null
  cmake --build build-fuzz -j"$JOBS" --target fuzz_change_records fuzz_zip_reader
  python3 fuzz/seeds.py build-fuzz/seeds
  mkdir -p build-fuzz/corpus/zip build-fuzz/corpus/records build-fuzz/crashes
  local common=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1
                -artifact_prefix=build-fuzz/crashes/)
  echo "== fuzz_change_records, ${seconds} s"
  ASAN_OPTIONS=detect_leaks=1 ./build-fuzz/fuzz/fuzz_change_records "${common[@]}" -max_len=4096 \
    build-fuzz/corpus/records build-fuzz/seeds/records
  echo "== fuzz_zip_reader, ${seconds} s"
  ASAN_OPTIONS=detect_leaks=1 ./build-fuzz/fuzz/fuzz_zip_reader "${common[@]}" -max_len=131072 -dict=fuzz/zip.dict \
    build-fuzz/corpus/zip build-fuzz/seeds/zip tests/peer-archives
}

case "${1:-}" in
  sanitize) sanitize ;;
  fuzz) fuzz ;;
  *) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac

#!/usr/bin/env bash
# Builds every fuzz target with clang and sanitizers, then runs each for the
# given number of seconds (default 60) on its corpus. Crash inputs land in
# fuzz/crashes/<target>/; copy them into fuzz/regressions/<target>/ once fixed,
# so that every later run (and the test suite) replays them.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -g -O1"
cmake -S . -B "$build" -G Ninja -DKARDILOG_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" -j "$(nproc)"
status=0
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus=fuzz/corpus/$name
  mkdir -p "$corpus" "fuzz/crashes/$name"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds+=("fuzz/seeds/$name")
  [ -d "fuzz/regressions/$name" ] && seeds+=("fuzz/regressions/$name")
  # The real files the tests use make a good start for every target.
  [ -d tests/fixtures ] && seeds+=(tests/fixtures)
  echo "== $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="fuzz/crashes/$name/" "$corpus" "${seeds[@]}" 2>"$build/$name.log"; then
    echo "!! $name found a failure; see $build/$name.log and fuzz/crashes/$name/"
    status=1
  fi
  tail -n 2 "$build/$name.log"
done
exit $status

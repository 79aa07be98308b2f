#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time on its seed corpus.
#   fuzz/run.sh [SECONDS_PER_TARGET]     (default 60)
# New inputs go to a scratch corpus in the build tree; a finding stops the run with a non-zero
# status and leaves crash-* files in build/fuzz/findings/ (copy them into fuzz/corpus/<target>/
# once fixed, so they stay as regression inputs).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p build/fuzz/findings
for target in keyword terrain run; do
  scratch=build/fuzz/corpus-$target
  mkdir -p "$scratch"
  echo "fuzzing $target for ${seconds}s"
  ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
    build/fuzz/fuzz/${target}_fuzz "$scratch" fuzz/corpus/$target \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix=build/fuzz/findings/$target- -print_final_stats=1 2>&1 | tail -n 12
done

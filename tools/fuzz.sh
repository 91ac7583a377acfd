#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (clang, libFuzzer, ASan and UBSan) and runs
# each one for a time budget, starting from its checked-in seeds. A property
# failure or a sanitizer report stops the target, saves the input under
# build/fuzz/artifacts/ and fails this script.
#
#   tools/fuzz.sh            # 10 seconds per target (what the test command runs)
#   tools/fuzz.sh 1800       # a longer run: 30 minutes per target
#   tools/fuzz.sh 600 url_fuzz member_fuzz   # chosen targets only
#
# New inputs that reach new code go to build/fuzz/corpus/<target>/; to keep
# the interesting ones as seeds, minimise them into fuzz/corpus/<target>/:
#   build/fuzz/fuzz/<target> -merge=1 fuzz/corpus/<target> build/fuzz/corpus/<target>
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-10}
shift || true
CXX_FUZZ=${CXX_FUZZ:-$(command -v clang++-16 || command -v clang++)}
dir=build/fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$CXX_FUZZ" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DLUMA_PYTHON=OFF -DLUMA_FUZZ=ON -DLUMA_WERROR=ON \
      -DLUMA_MODULES="rostrel;tembrel;sarnow;quindle" >/dev/null
cmake --build "$dir"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=()
  for seeds in fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi
mkdir -p "$dir/artifacts"
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t"
  printf '==> fuzzing %s for %ss\n' "$t" "$SECONDS_EACH"
  # Only the summary lines and the reports are shown. The filter itself never
  # fails (grep finds nothing in a quiet run), so under pipefail the
  # pipeline's status is the target's.
  if ! "$dir/fuzz/$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" \
      "$dir/corpus/$t" "fuzz/corpus/$t" 2>&1 |
      { grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|property failed|ERROR|SUMMARY|Test unit written' || true; }; then
    echo "fuzz: $t failed; its input is saved under $dir/artifacts/" >&2
    exit 1
  fi
done

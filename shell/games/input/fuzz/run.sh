#!/usr/bin/env bash
# Builds the report descriptor parser's fuzz target with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs it for the given
# number of seconds (default 120) on a seed corpus of real descriptors.
# Usage: shell/games/input/fuzz/run.sh [seconds] [output folder]
set -euo pipefail
seconds=${1:-120}
top=$(cd "$(dirname "$0")/../../../.." && pwd)
out=${2:-$top/build/input-fuzz}
mkdir -p "$out/corpus"
cxx=${CXX_FUZZ:-clang++}
flags=(-std=c++20 -g -O1 -fno-sanitize-recover=undefined -I"$top/shell")
"$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined "$top/shell/games/input/fuzz/hiddescriptor_fuzz.cpp" \
  "$top/shell/games/input/hiddescriptor.cpp" -o "$out/hiddescriptor_fuzz"
# Seeds: the fixtures' descriptors, each with an empty report.
python3 - "$top/shell/games/input/fixtures" "$out/corpus" <<'PY'
import re, sys, pathlib
src, dst = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
for header in src.glob('*descriptors.h'):
    text = re.sub(r'//[^\n]*', '', header.read_text())
    for name, body in re.findall(r'(\w+)\[\] = \{(.*?)\};', text, re.S):
        data = bytes(int(x, 16) for x in re.findall(r'0x[0-9A-Fa-f]{2}', body))
        n = min(255, (len(data) + 3) // 4)
        (dst / name).write_bytes(bytes([n]) + data + bytes(4 * n - len(data)) + bytes(40))
PY
log=$out/hiddescriptor_fuzz.log
(cd "$out" && ./hiddescriptor_fuzz -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
   -artifact_prefix="$out/hiddescriptor_fuzz-" "$out/corpus" >"$log" 2>&1) || { tail -40 "$log"; exit 1; }
runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
echo "hiddescriptor_fuzz: $runs executions in ${seconds}s (log $log)"

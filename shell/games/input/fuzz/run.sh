#!/usr/bin/env bash
# Builds the report descriptor parser's fuzz target with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs it for the given
# number of seconds (default 120) on a seed corpus of real descriptors.
# Usage: shell/games/input/fuzz/run.sh [seconds] [output folder]
set -euo pipefail
seconds=${1:-120}
top=$(cd "$(dirname "$0")/../../../.." && pwd)
out=${2:-$top/build/input-fuzz}
source "$top/scripts/fuzzlib.sh"
mkdir -p "$out/corpus"
fuzz_link hiddescriptor_fuzz "$top/shell/games/input/fuzz/hiddescriptor_fuzz.cpp" "$top/shell/games/input/hiddescriptor.cpp"
fuzz_wait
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
fuzz_run hiddescriptor_fuzz "$out/corpus" "$out/hiddescriptor_fuzz.log"
exit $fuzz_status

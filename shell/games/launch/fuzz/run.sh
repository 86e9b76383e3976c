#!/usr/bin/env bash
# Builds the shortcut readers' fuzz target with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs it for the given number
# of seconds (default 120) on a small seed corpus of a shell link and a desktop
# entry.
# Usage: shell/games/launch/fuzz/run.sh [seconds] [output folder]
set -euo pipefail
seconds=${1:-120}
top=$(cd "$(dirname "$0")/../../../.." && pwd)
out=${2:-$top/build/launch-fuzz}
source "$top/scripts/fuzzlib.sh"
mkdir -p "$out/shortcut_corpus"
base=()
for f in fileutil fileutil_linux streamlog streamlog_linux clock; do base+=("$top/shell/base/$f.cpp"); done
fuzz_link shortcut_fuzz "$top/shell/games/launch/fuzz/shortcut_fuzz.cpp" "$top/shell/games/launch/shortcut.cpp" \
  "${base[@]}" -pthread -lcrypto
fuzz_wait
# A link with an item list, link info (single-byte and Unicode paths) and arguments.
python3 - "$out/shortcut_corpus/link" <<'PY'
import struct, sys
base = b"C:\\Games\\Moonrise\\Moonrise.exe\0"
wide = "C:\\Games\\Moonrise\\Moonrise.exe\0".encode("utf-16-le")
info_header = 0x24
volume = struct.pack("<IIII", 0x11, 3, 0, 0x10) + b"\0"
base_at = info_header + len(volume)
suffix_at = base_at + len(base)
wide_at = suffix_at + 1
wsuffix_at = wide_at + len(wide)
info = struct.pack("<IIIIIIIII", wsuffix_at + 2, info_header, 1, info_header, base_at, 0, suffix_at, wide_at,
                   wsuffix_at) + volume + base + b"\0" + wide + b"\0\0"
idlist = b"\x14\x00\x1f\x50" + b"\x11" * 16 + b"\0\0"
args = "-novid".encode("utf-16-le")
clsid = bytes([0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46])
header = (struct.pack("<I", 0x4C) + clsid + struct.pack("<I", 0x1 | 0x2 | 0x20 | 0x80)).ljust(0x4C, b"\0")
data = header + struct.pack("<H", len(idlist)) + idlist + info + struct.pack("<H", 6) + args
open(sys.argv[1], "wb").write(data)
PY
printf '[Desktop Entry]\nType=Application\nExec=env A=1 "/opt/My Game/run" --x %%U 100%%%%\nPath=/opt/My\\sGame\n' \
  > "$out/shortcut_corpus/entry"
fuzz_run shortcut_fuzz "$out/shortcut_corpus" "$out/shortcut_fuzz.log"
exit $fuzz_status

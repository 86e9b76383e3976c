# The build-and-run loop of the fuzz scripts (fuzz/run.sh of each area),
# sourced after the script has set
#   top      the checkout
#   out      the output folder (objects in $out/obj, targets, corpora, logs)
#   seconds  how long each target runs
# and, when it likes, fuzz_jobs (parallel compiles; FUZZ_JOBS overrides it).
# Targets are built with clang (CXX_FUZZ overrides it), libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer.

cxx=${CXX_FUZZ:-clang++}
sanitizers=address,undefined
fuzz_flags=(-std=c++20 -g -O1 -fno-sanitize-recover=undefined -I"$top/shell")
fuzz_jobs=${FUZZ_JOBS:-${fuzz_jobs:-4}}
fuzz_env=()       # VAR=value for every target run (fuzz_scratch sets it)
fuzz_findings=0   # 1: the result line also counts the target's findings
fuzz_status=0     # 1 once a target found something or did not run
fuzz_pids=()
mkdir -p "$out/obj"

# Starts a command in the background once fewer than fuzz_jobs run.
fuzz_spawn() {
  while (( $(jobs -rp | wc -l) >= fuzz_jobs )); do wait -n || true; done
  "$@" &
  fuzz_pids+=($!)
}

# Waits for everything fuzz_spawn started; a failed compile or link ends the
# script.
fuzz_wait() {
  local pid failed=0
  for pid in "${fuzz_pids[@]}"; do wait "$pid" || failed=1; done
  fuzz_pids=()
  if (( failed )); then
    echo "fuzz build failed" >&2
    exit 1
  fi
}

# Compiles the sources (paths below $top) for linking into fuzz targets, in
# parallel, to $out/obj/<path with "_" for "/">.o.
fuzz_compile() {
  local f
  for f in "$@"; do
    fuzz_spawn "$cxx" "${fuzz_flags[@]}" -fsanitize=fuzzer-no-link,$sanitizers -c "$top/$f" -o "$out/obj/${f//\//_}.o"
  done
  fuzz_wait
}

# fuzz_link NAME SOURCE [compiler arguments...]: links the target $out/NAME
# from its source, in the background (fuzz_wait collects it).
fuzz_link() {
  local name=$1 source=$2
  shift 2
  fuzz_spawn "$cxx" "${fuzz_flags[@]}" -fsanitize=fuzzer,$sanitizers "$source" "$@" -o "$out/$name"
}

# A scratch folder of the run for the targets' temporary files and runtime
# folder, never the user's: TMPDIR and XDG_RUNTIME_DIR of every run. It and
# any further paths given are removed when the script ends.
fuzz_scratch() {
  scratch=$out/scratch
  rm -rf "$scratch"
  mkdir -p -m 700 "$scratch/tmp" "$scratch/run"
  fuzz_env=(TMPDIR="$scratch/tmp" XDG_RUNTIME_DIR="$scratch/run")
  local remove=("$scratch" "$@")
  trap "rm -rf ${remove[*]@Q}" EXIT
}

# fuzz_run NAME CORPUS LOG [libFuzzer options...]: runs $out/NAME for
# $seconds on CORPUS and prints "NAME: N executions in Ss (log LOG)".
fuzz_run() {
  local name=$1 corpus=$2 log=$3
  shift 3
  touch "$out/$name.start"
  (cd "$out" && env "${fuzz_env[@]}" ./"$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 "$@" \
     -print_final_stats=1 -artifact_prefix="$out/$name-" "$corpus" >"$log" 2>&1) || fuzz_status=1
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  if (( fuzz_findings )); then
    local found
    found=$(find "$out" -maxdepth 1 -name "$name-*" -newer "$out/$name.start" | wc -l)
    echo "$name: $runs executions in ${seconds}s, $found findings (log $log)"
  else
    echo "$name: $runs executions in ${seconds}s (log $log)"
  fi
  rm -f "$out/$name.start"
}

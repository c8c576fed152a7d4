#!/bin/sh
# Runs a libFuzzer target from a committed corpus: run-fuzzer.sh FUZZER CORPUS WORK [flags...]
# (bound the run with -runs=N among the flags). CORPUS is only read; what the run adds goes to
# WORK/found, emptied first so every run starts from the same corpus. A failing input is kept as
# WORK/crash-* (or leak-*, timeout-*) and its bytes are printed.
set -eu
fuzzer="$1"; corpus="$2"; work="$3"; shift 3
# A small stack (every thread's, from this limit) makes a recursion per level of nesting overflow
# at a few thousand levels, within the corpus's inputs of a few kilobytes, rather than at tens of
# thousands.
ulimit -s 1024
rm -rf "$work"
mkdir -p "$work/found"
exec "$fuzzer" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/" \
  "$@" "$work/found" "$corpus"

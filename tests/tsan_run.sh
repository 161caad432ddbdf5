#!/usr/bin/env bash
# tsan_run.sh BINARY - runs a ThreadSanitizer test binary. Where the kernel maps
# memory with more address randomisation than this compiler's ThreadSanitizer
# supports ("unexpected memory mapping"), it runs again without randomisation
# (setarch -R); where that is not allowed either, it says so in one line and passes.
set -u
out=$("$1" 2>&1); status=$?
if [ $status -ne 0 ] && grep -q "unexpected memory mapping" <<<"$out"; then
  out=$(setarch "$(uname -m)" -R "$1" 2>&1); status=$?
  if [ $status -ne 0 ] && grep -q "unexpected memory mapping\|setarch" <<<"$out"; then
    echo "tsan_run.sh: ThreadSanitizer cannot run on this kernel's memory layout; $(basename "$1") skipped"
    exit 0
  fi
fi
printf '%s\n' "$out" | tail -40
exit $status

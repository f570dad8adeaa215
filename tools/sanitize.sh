#!/usr/bin/env bash
# Builds vintor with AddressSanitizer and UndefinedBehaviorSanitizer (gcc)
# and runs the whole test suite, hostile inputs included, against that
# build. Fails when a test fails or when the sanitizers reported anything.
#
#   tools/sanitize.sh [WORK_DIR]      (default: a new temporary directory)
#
# The sanitizer runtime is preloaded into R (and inherited by the child R
# processes of the hostile-input and fault tests); R itself is not
# instrumented, so leak detection is off, and allocator_may_return_null=1
# keeps refused allocations the R errors they are in a normal build.
# Needs the packages of DESCRIPTION (Rscript tools/run-tests.R installs them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/vintor-sanitize.XXXXXX")}
mkdir -p "$work"
work=$(cd "$work" && pwd)
source "$root/tools/build-copy.sh"

libasan=$(g++ -print-file-name=libasan.so)
[ -e "$libasan" ] || { echo "sanitize: no libasan for g++ ($libasan)" >&2; exit 1; }

echo "sanitize: building into $work/lib"
build_copy "$root" "$work" "$root/tools/sanitize.mk"

# The library must be instrumented, and child R processes must inherit the
# runtime, or the run would prove nothing.
so="$work/lib/vintor/libs/vintor.so"
nm -D "$so" > "$work/symbols.txt"
grep -q "__asan_report_load" "$work/symbols.txt" || { echo "sanitize: $so is not instrumented" >&2; exit 1; }
LD_PRELOAD="$libasan" ASAN_OPTIONS=detect_leaks=0 Rscript -e \
  'stopifnot(grepl("asan", callr::r(function() Sys.getenv("LD_PRELOAD"))))' ||
  { echo "sanitize: child R processes do not get the sanitizer runtime" >&2; exit 1; }

# And a known fault must be reported: a heap overflow in a throwaway library
# built with the same flags, called from R with the same options.
probe="$work/probe"
rm -rf "$probe" && mkdir -p "$probe"
cat > "$probe/overflow.cpp" <<'CPP'
#include <R.h>
#include <Rinternals.h>
extern "C" SEXP overflow() {
    int* cells = new int[4];
    volatile int sum = cells[4];
    delete[] cells;
    return Rf_ScalarInteger(sum);
}
CPP
(cd "$probe" && R_MAKEVARS_USER="$root/tools/sanitize.mk" R CMD SHLIB -o overflow.so overflow.cpp > shlib.log 2>&1) ||
  { cat "$probe/shlib.log" >&2; exit 1; }
LD_PRELOAD="$libasan" ASAN_OPTIONS="detect_leaks=0:log_path=$probe/asan" \
UBSAN_OPTIONS="halt_on_error=1:log_path=$probe/ubsan" \
  Rscript -e "dyn.load('$probe/overflow.so'); .Call('overflow')" > "$probe/output.txt" 2>&1 || true
grep -q -e "heap-buffer-overflow" -e "runtime error:" "$probe"/* 2> /dev/null ||
  { echo "sanitize: a known heap overflow went unreported" >&2; exit 1; }
echo "sanitize: instrumented build, runtime in child processes, a known overflow reported"

logs="$work/logs"
rm -rf "$logs" && mkdir -p "$logs"
status=0
LD_PRELOAD="$libasan" \
ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:log_path=$logs/asan" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan" \
  Rscript "$root/tools/test-installed.R" "$work/lib" 2>&1 | tee "$logs/output.txt" || status=$?

# A refused allocation under allocator_may_return_null=1 is a warning, not a
# fault; everything else in the logs is a report. UBSan writes to stderr
# whatever log_path says when ASan is preloaded, so the run's output (child
# processes' included, as the failing cases quote it) is searched as well.
reports=0
for log in "$logs"/*; do
  [ -e "$log" ] || continue
  if [ "$log" = "$logs/output.txt" ]; then
    found=$(grep -c -e "runtime error:" -e "ERROR: AddressSanitizer" "$log" || true)
  else
    found=$(grep -v -c -e "WARNING: AddressSanitizer failed to allocate" -e "^$" "$log" || true)
  fi
  if [ "$found" -gt 0 ]; then
    reports=$((reports + 1))
    echo "sanitize: report in $log:" >&2
    grep -B2 -A30 -e "runtime error:" -e "AddressSanitizer" "$log" >&2 || true
  fi
done
echo "sanitize: $reports sanitizer report(s), test status $status"
[ "$status" -eq 0 ] && [ "$reports" -eq 0 ]

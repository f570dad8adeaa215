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

logs="$work/logs"
rm -rf "$logs" && mkdir -p "$logs"
status=0
LD_PRELOAD="$libasan" \
ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:detect_odr_violation=0:log_path=$logs/asan" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan" \
  Rscript "$root/tools/test-installed.R" "$work/lib" || status=$?

# A refused allocation under allocator_may_return_null=1 is a warning, not a
# fault; everything else in the logs is a report.
reports=0
for log in "$logs"/*; do
  [ -e "$log" ] || continue
  if grep -v -e "WARNING: AddressSanitizer failed to allocate" "$log" | grep -q .; then
    reports=$((reports + 1))
    echo "sanitize: report in $log:" >&2
    cat "$log" >&2
  fi
done
echo "sanitize: $reports sanitizer report(s), test status $status"
[ "$status" -eq 0 ] && [ "$reports" -eq 0 ]

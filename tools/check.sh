#!/usr/bin/env bash
# R CMD build, then R CMD check --as-cran with the checks that need the
# network switched off. Prints the check's summary and fails on any ERROR or
# WARNING; NOTEs are printed for the reader to judge.
#
#   tools/check.sh [WORK_DIR]      (default: a new temporary directory)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/vintor-check.XXXXXX")}
mkdir -p "$work"
work=$(cd "$work" && pwd)
cd "$work"
rm -rf vintor_*.tar.gz vintor.Rcheck
R CMD build --no-manual "$root" > build.log 2>&1 || { cat build.log >&2; exit 1; }
tarball=$(ls vintor_*.tar.gz)
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_SYSTEM_CLOCK_=false
export _R_CHECK_CRAN_INCOMING_USE_ASPELL_=false
status=0
R CMD check --as-cran --no-manual "$tarball" > check.log 2>&1 || status=$?
grep -E "^\* checking|^Status|(ERROR|WARNING|NOTE)$" check.log | grep -E "ERROR|WARNING|NOTE|^Status" || true
# Details of every problem.
awk '/\.\.\. (ERROR|WARNING|NOTE)$/{show=1; print; next} /^\* /{show=0} show' check.log
# A failed test run says only ERROR in the log; its output holds the failure.
for failed_run in vintor.Rcheck/tests/*.Rout.fail; do
  [ -f "$failed_run" ] || continue
  echo "--- the end of $failed_run"
  if grep -q "Failed tests" "$failed_run"; then
    sed -n '/Failed tests/,$p' "$failed_run" | head -n 200
  else
    tail -n 60 "$failed_run"
  fi
done
if [ "$status" -ne 0 ] || grep -qE "^Status: .*(ERROR|WARNING)" check.log; then
  echo "check: failed (full log: $work/check.log)" >&2
  exit 1
fi
echo "check: no ERROR or WARNING (full log: $work/check.log)"

#!/usr/bin/env bash
# Runs a representative subset of the test suite in one R process under
# valgrind's memcheck: storage, registration and argument conversion, scan
# refusals and results, the result file, combining, and the hostile-input
# tables run in that same process. Fails on any invalid read, write or free
# and on any error or definite leak whose stack passes through vintor.
# VINTOR_VALGRIND_TESTS (a test_dir filter) picks other test files. The
# result-file tests are not in the default set: valgrind computes x87 long
# doubles in double precision, and R reads decimal text back with them, so
# checks that parse 17-digit p-values fail under valgrind alone.
#
#   tools/valgrind.sh [WORK_DIR]      (default: a new temporary directory)
#
# Needs the packages of DESCRIPTION (Rscript tools/run-tests.R installs them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/vintor-valgrind.XXXXXX")}
mkdir -p "$work"
work=$(cd "$work" && pwd)
source "$root/tools/build-copy.sh"
command -v valgrind > /dev/null || { echo "valgrind: not installed" >&2; exit 1; }

echo "valgrind: building into $work/lib"
build_copy "$root" "$work" "$root/tools/valgrind.mk"

log="$work/valgrind.log"
status=0
# Passive waiting keeps libgomp's idle threads from spinning under valgrind's
# serialised scheduler; the hostile cases run in this process, as valgrind
# does not follow child processes.
OMP_WAIT_POLICY=passive VINTOR_HOSTILE_IN_PROCESS=true \
  R -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,possible \
        --num-callers=30 --suppressions=$root/tools/valgrind.supp --log-file=$log" \
    --vanilla --no-echo -f "$root/tools/test-installed.R" \
    --args "$work/lib" "${VINTOR_VALGRIND_TESTS:-^(storage|registration|scan|scan-errors|combine|api-scan|hostile|hostile-api)$}" \
  || status=$?
Rscript "$root/tools/valgrind-report.R" "$log" || status=$?
exit "$status"

#!/usr/bin/env bash
# A sharded scan on a real Slurm cluster: starts a single-node cluster on this
# machine (tools/slurm-start.sh, which installs what is missing), builds vintor
# into a temporary library, runs tools/slurm-check.R (sharded scans through
# future.batchtools::batchtools_slurm, checked against the one-machine scan,
# one job cancelled mid-run and the scan finished by a rerun), and stops the
# cluster again whatever happened. Usage: bash tools/slurm-check.sh [work dir]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/vintor-slurm-check.XXXXXX")}
mkdir -p "$work"
# The daemons run as their own users (munge, mysql), which must reach the
# cluster's directory: a private work directory (mktemp's mode 700) would
# shut them out, so the cluster lives in a directory of its own.
VINTOR_SLURM=$(mktemp -d "${TMPDIR:-/tmp}/vintor-slurm.XXXXXX")
chmod 755 "$VINTOR_SLURM"
export VINTOR_SLURM

trap 'bash "$root/tools/slurm-stop.sh" --purge' EXIT
start=$SECONDS
bash "$root/tools/slurm-start.sh" || exit 1
echo "slurm-check: cluster up after $((SECONDS - start)) s"
. "$VINTOR_SLURM/env.sh"

start=$SECONDS
Rscript -e 'source(file.path(commandArgs(TRUE)[1], "tools", "setup.R"))
            invisible(vintor_setup(commandArgs(TRUE)[1], commandArgs(TRUE)[2]))' \
  "$root" "$work/lib" || exit 1
echo "slurm-check: vintor built in $((SECONDS - start)) s"

start=$SECONDS
# The jobs run in the cluster's own directory, not in the checkout.
(cd "$work" && Rscript "$root/tools/slurm-check.R" "$work/lib" "$work/scans") || exit 1
echo "slurm-check: scans checked in $((SECONDS - start)) s"

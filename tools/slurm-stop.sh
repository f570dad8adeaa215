#!/usr/bin/env bash
# Stops the cluster of tools/slurm-start.sh: cancels its jobs, then stops
# slurmd, slurmctld, slurmdbd, mariadbd and munged, each by the process id
# in its own pid file. Harmless when nothing runs. --purge also removes the
# cluster's directory (configuration, state, accounting database, logs).
set -uo pipefail
base=${VINTOR_SLURM:-${TMPDIR:-/tmp}/vintor-slurm}
export SLURM_CONF=$base/etc/slurm.conf
say() { echo "[slurm-stop] $*" >&2; }

stop() {  # name pidfile
  local pid
  [ -s "$2" ] || return 0
  pid=$(cat "$2")
  if kill -0 "$pid" 2>/dev/null; then
    say "stopping $1 ($pid)"
    kill -TERM "$pid"
    for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && { say "$1 still running after 15 s: SIGKILL"; kill -KILL "$pid"; }
  fi
  rm -f "$2"
}

if [ -s "$base/run/slurmctld.pid" ] && kill -0 "$(cat "$base/run/slurmctld.pid")" 2>/dev/null; then
  jobs=$(squeue -h -o %i 2>/dev/null)
  if [ -n "$jobs" ]; then
    say "cancelling jobs" $jobs
    scancel $jobs 2>/dev/null || true
    for _ in $(seq 100); do [ -z "$(squeue -h -o %i 2>/dev/null)" ] && break; sleep 0.1; done
  fi
fi
stop slurmd "$base/run/slurmd.pid"
stop slurmctld "$base/run/slurmctld.pid"
stop slurmdbd "$base/run/slurmdbd.pid"
stop mariadbd "$base/run/mysqld.pid"
stop munged "$base/munge/munged.pid"
if [ "${1:-}" = "--purge" ]; then say "removing $base"; rm -rf "$base"; fi
exit 0

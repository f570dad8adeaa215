#!/usr/bin/env bash
# Starts a single-node Slurm cluster on this machine, without systemd or
# cgroups: munged, then MariaDB and slurmdbd (accounting: future.batchtools
# asks `sacct` about jobs that `squeue` no longer lists), slurmctld, slurmd.
# Installs the Debian packages it lacks (needs root). Everything lives under
# $VINTOR_SLURM (default ${TMPDIR:-/tmp}/vintor-slurm) except munge's socket
# and key. A second run only checks what is up. Clients afterwards:
#   . "$VINTOR_SLURM/env.sh"    # SLURM_CONF (the config is not under /etc) and USER
set -euo pipefail

base=${VINTOR_SLURM:-${TMPDIR:-/tmp}/vintor-slurm}
db_port=${VINTOR_SLURM_DB_PORT:-3317}
ctld_port=${VINTOR_SLURMCTLD_PORT:-6827}
slurmd_port=${VINTOR_SLURMD_PORT:-6828}
dbd_port=${VINTOR_SLURMDBD_PORT:-6829}
export SLURM_CONF=$base/etc/slurm.conf
# batchtools lists jobs with `squeue --user=$USER`; USER is unset in some shells.
export USER=${USER:-$(id -un)}
host=$(hostname -s)

say() { echo "[slurm-start] $*" >&2; }
running() { [ -s "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }
# retry COUNT COMMAND...: runs COMMAND every 0.1 s until it succeeds, COUNT times at most
retry() {
  local count=$1
  shift
  for _ in $(seq "$count"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
fail() { say "$1"; [ -n "${2:-}" ] && [ -f "$2" ] && tail -n 30 "$2" >&2; exit 1; }

packages="slurmctld slurmd slurm-client slurmdbd munge mariadb-server"
absent=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || absent="$absent $p"
done
if [ -n "$absent" ]; then
  say "installing:$absent"
  export DEBIAN_FRONTEND=noninteractive
  # Keep the packages' install scripts from starting the daemons themselves.
  own_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    own_policy=1
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $absent < /dev/null > /dev/null
  [ "$own_policy" = 1 ] && rm -f /usr/sbin/policy-rc.d
fi

mkdir -p "$base"/{etc,state,spool,log,run}
if [ ! -s "$base/etc/db.pass" ]; then
  (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$base/etc/db.pass")
fi
db_pass=$(cat "$base/etc/db.pass")

# munge, on its default socket so that every client finds it
install -d -o munge -g munge -m 700 "$base/munge"
install -d -o munge -g munge -m 755 /run/munge
if [ ! -s /etc/munge/munge.key ]; then
  install -d -o munge -g munge -m 700 /etc/munge
  dd if=/dev/urandom of=/etc/munge/munge.key bs=1 count=1024 status=none
  chown munge:munge /etc/munge/munge.key
  chmod 400 /etc/munge/munge.key
fi
if ! retry 1 sh -c 'munge -n | unmunge'; then
  say "starting munged"
  runuser -u munge -- /usr/sbin/munged --pid-file="$base/munge/munged.pid" \
    --log-file="$base/munge/munged.log" --seed-file="$base/munge/munged.seed"
  retry 50 sh -c 'munge -n | unmunge' || fail "munged did not start" "$base/munge/munged.log"
fi

# Configuration, written once so that a running cluster keeps its own.
if [ ! -s "$SLURM_CONF" ]; then
  # the node as slurmd detects it: CPUs, sockets, cores, memory
  node=$(slurmd -C | head -n 1)
  cat > "$SLURM_CONF" <<CONF
ClusterName=vintor
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
CredType=cred/munge
StateSaveLocation=$base/state
SlurmdSpoolDir=$base/spool
SlurmctldPidFile=$base/run/slurmctld.pid
SlurmdPidFile=$base/run/slurmd.pid
SlurmctldLogFile=$base/log/slurmctld.log
SlurmdLogFile=$base/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/slurmdbd
AccountingStorageHost=127.0.0.1
AccountingStoragePort=$dbd_port
JobCompType=jobcomp/none
SwitchType=switch/none
MpiDefault=none
MailProg=/bin/true
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
# start batch jobs when they are submitted, not in batches every 3 s
SchedulerParameters=batch_sched_delay=0
ReturnToService=2
InactiveLimit=0
KillWait=5
MinJobAge=300
SlurmctldTimeout=30
SlurmdTimeout=30
Waittime=0
$node NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=main Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
fi
if [ ! -s "$base/etc/slurmdbd.conf" ]; then
  cat > "$base/etc/slurmdbd.conf" <<CONF
AuthType=auth/munge
DbdHost=$host
DbdAddr=127.0.0.1
DbdPort=$dbd_port
SlurmUser=root
LogFile=$base/log/slurmdbd.log
PidFile=$base/run/slurmdbd.pid
StorageType=accounting_storage/mysql
StorageHost=127.0.0.1
StoragePort=$db_port
StorageUser=slurm
StoragePass=$db_pass
StorageLoc=slurm_acct_db
CONF
  chmod 600 "$base/etc/slurmdbd.conf"   # slurmdbd refuses a config others may read
fi
cat > "$base/env.sh" <<ENV
export SLURM_CONF=$SLURM_CONF
export USER=\${USER:-\$(id -un)}
ENV

sql="mariadb --no-defaults -S $base/run/mysqld.sock -u root"
if ! running "$base/run/mysqld.pid"; then
  if [ ! -d "$base/mysql/mysql" ]; then
    mkdir -p "$base/mysql"
    mariadb-install-db --no-defaults --datadir="$base/mysql" --user=root \
      --auth-root-authentication-method=normal --skip-test-db > "$base/log/mariadb-install.log" 2>&1 \
      || fail "mariadb-install-db failed" "$base/log/mariadb-install.log"
  fi
  say "starting mariadbd"
  setsid /usr/sbin/mariadbd --no-defaults --datadir="$base/mysql" --user=root \
    --bind-address=127.0.0.1 --port="$db_port" --socket="$base/run/mysqld.sock" \
    --pid-file="$base/run/mysqld.pid" --log-error="$base/log/mysqld.log" --skip-name-resolve \
    --innodb-buffer-pool-size=64M < /dev/null > /dev/null 2>&1 &
  retry 300 $sql -e 'select 1' || fail "mariadbd did not start" "$base/log/mysqld.log"
  $sql -e "CREATE USER IF NOT EXISTS 'slurm'@'127.0.0.1' IDENTIFIED BY '$db_pass';
           GRANT ALL ON slurm_acct_db.* TO 'slurm'@'127.0.0.1'; FLUSH PRIVILEGES;"
fi
if ! running "$base/run/slurmdbd.pid"; then
  say "starting slurmdbd"
  /usr/sbin/slurmdbd        # reads the slurmdbd.conf beside $SLURM_CONF
fi
retry 300 sacctmgr -n list cluster || fail "slurmdbd did not start" "$base/log/slurmdbd.log"

if ! running "$base/run/slurmctld.pid"; then
  say "starting slurmctld"
  /usr/sbin/slurmctld -f "$SLURM_CONF"
fi
retry 100 sh -c 'scontrol ping | grep -q UP' || fail "slurmctld did not start" "$base/log/slurmctld.log"
if ! running "$base/run/slurmd.pid"; then
  say "starting slurmd"
  /usr/sbin/slurmd -f "$SLURM_CONF"
fi
usable() { case "$(sinfo -h -N -o %T | head -n 1)" in idle|mixed|allocated) return 0;; *) return 1;; esac; }
retry 300 usable || { sinfo -R >&2 || true; fail "the node did not come up" "$base/log/slurmd.log"; }
# slurmctld registers the cluster with slurmdbd by itself; sacct needs it
retry 100 sh -c "sacctmgr -n -P list cluster format=cluster | grep -qx vintor" \
  || fail "the cluster was not registered for accounting" "$base/log/slurmctld.log"
say "up: $(sinfo -h -N -o '%N %T %c CPUs'); clients: . $base/env.sh"

#!/bin/sh
# A throwaway single-node Slurm cluster in a directory of its own, for tests and
# measurements: its own slurm.conf (free loopback ports, authentication off), state and
# spool directories, logs and pid files; slurmctld and slurmd run as root without systemd.
#
#   sh slurm-cluster.sh start DIR [OWNER_PID]   prints SLURM_CONF=DIR/slurm.conf once the node
#                                               is idle; exit 77 when Slurm cannot start here
#   sh slurm-cluster.sh stop DIR                cancels every job, then stops slurmd and
#                                               slurmctld by their pids
#
# With OWNER_PID a watcher stops the cluster once that process is gone, so a test that
# dies leaves nothing running.
set -u
command=${1:-}
DIR=${2:-}
if [ -z "$command" ] || [ -z "$DIR" ]; then
    echo "usage: slurm-cluster.sh start|stop DIR [OWNER_PID]" >&2
    exit 2
fi
DIR=$(cd "$DIR" 2>/dev/null && pwd) || { echo "slurm-cluster.sh: no directory $2" >&2; exit 2; }
export SLURM_CONF="$DIR/slurm.conf"

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A zombie counts as gone: whoever reaps it is not this script.
alive() {
    [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

# Kills the pid in FILE with SIGTERM, then SIGKILL when it is still there after 5 s.
stop_pid() {
    [ -f "$1" ] || return 0
    pid=$(cat "$1")
    rm -f "$1"
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null || return 0
    tries=0
    while alive "$pid" && [ $tries -lt 50 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    kill -9 "$pid" 2>/dev/null || true
}

stop_cluster() {
    if [ -f "$DIR/slurmctld.pid" ] && alive "$(cat "$DIR/slurmctld.pid")"; then
        # Stopping slurmd leaves its jobs running: they go first.
        kill -CONT "$(cat "$DIR/slurmctld.pid")" 2>/dev/null
        jobs=$(timeout 10 squeue -h -o %i 2>/dev/null | tr '\n' ' ')
        if [ -n "$jobs" ]; then
            # shellcheck disable=SC2086
            timeout 10 scancel --signal=KILL --batch --full $jobs 2>/dev/null
            # shellcheck disable=SC2086
            timeout 10 scancel $jobs 2>/dev/null
            tries=0
            while [ -n "$(timeout 10 squeue -h -o %i 2>/dev/null)" ] && [ $tries -lt 50 ]; do
                sleep 0.1
                tries=$((tries + 1))
            done
        fi
    fi
    stop_pid "$DIR/slurmd.pid"
    stop_pid "$DIR/slurmctld.pid"
    stop_pid "$DIR/watcher.pid"
}

case "$command" in
stop)
    stop_cluster
    exit 0
    ;;
start) ;;
*)
    echo "slurm-cluster.sh: unknown command $command" >&2
    exit 2
    ;;
esac

for program in slurmctld slurmd sbatch squeue scontrol scancel; do
    if ! command -v "$program" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$program" ]; then
        echo "Slurm cannot start: $program is not installed (scripts/install-deps.sh installs it)"
        exit 77
    fi
done
if [ "$(id -u)" -ne 0 ]; then
    echo "Slurm cannot start: the test cluster's daemons run as root"
    exit 77
fi
PATH="$PATH:/usr/sbin"
cpus=$(slurmd -C 2>/dev/null | sed -n 's/.*CPUs=\([0-9]*\).*/\1/p' | head -n 1)
[ -n "$cpus" ] || cpus=1
mkdir -p "$DIR/state" "$DIR/spool" "$DIR/log"
cat > "$SLURM_CONF" <<CONF
ClusterName=srvdtest
SlurmctldHost=localhost
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/none
CredType=cred/none
MpiDefault=none
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SchedulerParameters=batch_sched_delay=0
ReturnToService=2
KillWait=5
MinJobAge=2
MessageTimeout=5
StateSaveLocation=$DIR/state
SlurmdSpoolDir=$DIR/spool
SlurmctldPidFile=$DIR/state/slurmctld.pid
SlurmdPidFile=$DIR/spool/slurmd.pid
SlurmctldLogFile=$DIR/log/slurmctld.log
SlurmdLogFile=$DIR/log/slurmd.log
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF

slurmctld -D -i </dev/null >"$DIR/log/slurmctld.out" 2>&1 &
echo $! > "$DIR/slurmctld.pid"
slurmd -D -N localhost </dev/null >"$DIR/log/slurmd.out" 2>&1 &
echo $! > "$DIR/slurmd.pid"
if [ -n "${3:-}" ]; then
    owner=$3
    (
        trap '' HUP INT
        while kill -0 "$owner" 2>/dev/null && [ -f "$DIR/slurmctld.pid" ]; do sleep 1; done
        [ -f "$DIR/slurmctld.pid" ] && sh "$0" stop "$DIR"
    ) </dev/null >/dev/null 2>&1 &
    echo $! > "$DIR/watcher.pid"
fi

tries=0
while [ $tries -lt 200 ]; do
    state=$(timeout 5 sinfo -h -o %T 2>/dev/null)
    case "$state" in
    idle*)
        echo "SLURM_CONF=$SLURM_CONF"
        exit 0
        ;;
    esac
    if ! alive "$(cat "$DIR/slurmctld.pid")" || ! alive "$(cat "$DIR/slurmd.pid")"; then
        break
    fi
    sleep 0.1
    tries=$((tries + 1))
done
echo "Slurm cannot start: the node did not become idle; last lines of the logs:"
tail -n 5 "$DIR/log/slurmctld.out" "$DIR/log/slurmd.out" "$DIR/log/slurmctld.log" "$DIR/log/slurmd.log" 2>/dev/null
stop_cluster
exit 77

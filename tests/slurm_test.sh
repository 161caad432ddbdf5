#!/usr/bin/env bash
# slurm_test.sh [MEXDIR] - scripts/batch.sh as a Slurm array job on a one-node
# cluster started here.
#
# Installs Debian's slurm-wlm and munge when they are missing, writes a munge key
# and a slurm.conf for one node on localhost (this machine's CPUs and memory, free
# loopback ports, state and spool in a temporary folder), starts munged, slurmctld
# and slurmd, submits an array job of 4 tasks over 40 images made from the sample
# photographs plus a zero-byte and a corrupt PNG, cancels one task while it runs,
# resubmits the job and checks: every good image's output exists once, loads, and
# is isequal to an in-process keyextract with the same options; the bad files are
# in the logs with their reasons; no temporary file is left. It then submits the
# pairs step (batch.sh pairs, 'retrieval') as a job and the matching of those pairs
# as an array job, and checks the pairs and one output per pair. At the end it stops
# exactly the daemons it started, by their process ids. Where the cluster cannot
# start it prints one line saying why and exits 0; a wrong result exits 1.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mexdir=${1:-$root/build/mex}
say() { echo "slurm_test: $*"; }
fail() {   # with the jobs' own words, when there are any
  say "FAILED: $*"
  local f
  for f in "${work:-/nonexistent}"/*.out; do
    [ -f "$f" ] && { echo "--- ${f##*/}:"; tail -n 5 "$f"; }
  done
  exit 1
}
cannot() { say "SKIPPED, the cluster cannot start here: $*"; exit 0; }

[ -f "$mexdir/keypair.mex" ] || fail "no built modules in $mexdir"

bash "$root/tests/apt_install.sh" slurm-wlm munge || cannot "apt-get could not install slurm-wlm and munge"
[ "$(id -u)" -eq 0 ] || cannot "slurmd must run as root (this is uid $(id -u))"
for t in munged slurmctld slurmd sbatch squeue scancel scontrol; do
  command -v "$t" >/dev/null || cannot "$t is not installed"
done

tmp=$(mktemp -d /tmp/keysift-slurm.XXXXXX)
chmod 700 "$tmp"
pids=()
jobs_submitted=()
cleanup() {
  local pid
  if [ ${#jobs_submitted[@]} -gt 0 ]; then   # our jobs end before the daemons that run them
    scancel "${jobs_submitted[@]}" 2>/dev/null
    for _ in $(seq 100); do
      [ -z "$(squeue -h -j "$(IFS=,; echo "${jobs_submitted[*]}")" -o %i 2>/dev/null)" ] && break
      sleep 0.1
    done
  fi
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Two free TCP ports on the loopback interface.
free_port() {
  local p
  for p in $(shuf -i 20000-40000 -n 50); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && [[ " ${ports[*]:-} " != *" $p "* ]]; then
      echo "$p"; return 0
    fi
  done
  return 1
}
ports=()
ports+=("$(free_port)") || cannot "no free port on 127.0.0.1"
ports+=("$(free_port)") || cannot "no free port on 127.0.0.1"

# munge: our own key, socket and daemon.
mkdir -p "$tmp/munge" "$tmp/state" "$tmp/spool" "$tmp/log"
chmod 700 "$tmp/munge"
dd if=/dev/urandom of="$tmp/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$tmp/munge/munge.key"
socket="$tmp/munge/munge.socket"
munged --foreground --force --socket="$socket" --key-file="$tmp/munge/munge.key" \
  --pid-file="$tmp/munge/munged.pid" --log-file="$tmp/log/munged.log" \
  --seed-file="$tmp/munge/munged.seed" >"$tmp/log/munged.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || cannot "munged did not start: $(tail -n 3 "$tmp/log/munged.log" "$tmp/log/munged.out" 2>/dev/null | tr '\n' ' ')"
munge --socket="$socket" -n </dev/null | unmunge --socket="$socket" >/dev/null 2>&1 \
  || cannot "munge cannot encode and decode a credential with its own key"

node=$(hostname -s)
cpus=$(nproc)
mem=$(awk '/^MemTotal:/ { print int($2 / 1024 * 0.9) }' /proc/meminfo)
cat >"$tmp/slurm.conf" <<EOF
ClusterName=keysift-test
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=${ports[0]}
SlurmdPort=${ports[1]}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool/%n
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
SchedulerType=sched/backfill
KillWait=5
InactiveLimit=0
MinJobAge=300
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$tmp/slurm.conf"

slurmctld -D -i -f "$SLURM_CONF" >"$tmp/log/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" -N "$node" >"$tmp/log/slurmd.out" 2>&1 &
pids+=($!)
up=""
for _ in $(seq 100); do
  state=$(sinfo -h -n "$node" -o %T 2>/dev/null | head -n 1)
  case "$state" in idle*|mix*|alloc*) up=1; break ;; esac
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || break 2; done
  sleep 0.2
done
if [ -z "$up" ]; then
  cannot "the node did not come up (state '${state:-none}'): $(tail -n 2 "$tmp/log/slurmctld.log" "$tmp/log/slurmd.log" "$tmp/log/"*.out 2>/dev/null | tr '\n' ' ' | cut -c 1-400)"
fi
say "one-node cluster up: munged, slurmctld, slurmd (pids ${pids[*]}), node $node with $cpus CPUs, ports ${ports[*]}"

# The images: 40 good ones (about 0.7 megapixels, so that a task runs for seconds), a zero-byte PNG and a corrupt (cut) one, in a list.
work="$tmp/work"
mkdir -p "$work/images"
cat >"$tmp/make_images.m" <<'EOF'
args = argv(); addpath(args{1});
n = batch_images(args{2}, 40, 2.5);
fid = fopen(args{3}, 'w'); fprintf(fid, 'images/%s\n', n{:}); fclose(fid);
EOF
octave-cli --no-gui --norc --quiet --no-history "$tmp/make_images.m" "$root/tests" "$work/images" "$work/good.txt" \
  2>/dev/null || fail "could not make the images"
: >"$work/images/empty.png"
head -c 2000 "$root/data/coffee.png" >"$work/images/cut off.png"
{ head -n 10 "$work/good.txt"; echo "images/empty.png"; sed -n '11,30p' "$work/good.txt"
  echo "images/cut off.png"; sed -n '31,$p' "$work/good.txt"; } >"$work/list.txt"
[ "$(wc -l <"$work/list.txt")" -eq 42 ] || fail "the list does not hold 42 lines"
# The entries of each task's shard, as keybatch deals them out (by the images' work).
cat >"$tmp/shards.m" <<'EOF'
args = argv(); addpath(args{2}); addpath(args{1});
entries = strsplit(strtrim(fileread(args{3})), "\n");
for k = 0:3
  S = keybatch('extract', args{3}, args{4}, 'Shard', [k 4], 'CheckOnly', true, 'Verbose', false);
  fid = fopen(sprintf('%s/shard-%d.txt', args{5}, k), 'w'); fprintf(fid, '%s\n', entries{S.entries}); fclose(fid);
end
EOF
octave-cli --no-gui --norc --quiet "$tmp/shards.m" "$mexdir" "$root/toolbox" "$work/list.txt" "$work/out" "$tmp" \
  2>/dev/null || fail "could not tell the shards' entries"

submit() {  # from the work folder: the checkout is found through the job's script path
  cd "$work" && sbatch --parsable --array=0-3 --cpus-per-task=1 --mem-per-cpu=2G --chdir="$work" \
    --output="$work/job-%A_%a.out" "$root/scripts/batch.sh" extract list.txt out PeakThreshold 0.008
}
# Status 0 when every task of job $1 has ended: squeue answers and lists none of
# them, and scontrol shows each in a final state. A query that fails (a controller
# too busy to answer in time) is no answer, never "ended"; a job the controller has
# already forgotten has ended.
job_ended() {
  local q s
  if ! q=$(squeue -h -j "$1" -o %i 2>&1); then
    grep -qi 'invalid job id' <<<"$q"; return
  fi
  [ -z "$q" ] || return 1
  if ! s=$(scontrol -o show job "$1" 2>&1); then
    grep -qi 'invalid job id' <<<"$s"; return
  fi
  grep -q 'JobState=' <<<"$s" || return 1
  ! grep -o 'JobState=[A-Z_]*' <<<"$s" \
    | grep -qvE '=(COMPLETED|CANCELLED|FAILED|TIMEOUT|NODE_FAIL|PREEMPTED|BOOT_FAIL|DEADLINE|OUT_OF_MEMORY)$'
}
wait_job() {  # JOBID SECONDS
  local t
  for ((t = 0; t < $2 * 10; t++)); do
    job_ended "$1" && return 0
    sleep 0.1
  done
  return 1
}

# First submission: cancel task 1 once its shard has its first output.
job=$(submit) || fail "sbatch refused the job: $job"
jobs_submitted+=("$job")
say "submitted array job $job (tasks 0-3); waiting for task 1 to write its first output"
first=$(sed -n '2p' "$work/list.txt")
shard1=$(cat "$tmp/shard-1.txt")
cancelled=""
for ((t = 0; t < 3000; t++)); do
  n=0
  while IFS= read -r f; do [ -f "$work/out/$f.mat" ] && n=$((n + 1)); done <<<"$shard1"
  if [ "$n" -ge 1 ]; then
    scancel "${job}_1" && cancelled=1
    break
  fi
  if ((t % 20 == 19)) && job_ended "$job"; then
    break   # the whole job ended without an output of task 1
  fi
  sleep 0.05
done
[ -n "$cancelled" ] || fail "task 1 wrote no output: $(cat "$work"/job-*_1.out 2>/dev/null)"
wait_job "$job" 300 || fail "job $job still in the queue after 300 s"
n=0
while IFS= read -r f; do [ -f "$work/out/$f.mat" ] && n=$((n + 1)); done <<<"$shard1"
total=$(grep -c . <<<"$shard1")
say "cancelled task ${job}_1 on purpose while it ran: its shard had $n of $total outputs when it stopped"
[ "$n" -lt "$total" ] || fail "task 1 had finished before it was cancelled; nothing to resume"
grep -q "^# summary" "$work/out/keybatch-extract-shard-1-of-4.log" \
  && fail "the cancelled task wrote its summary"

# A leftover temporary file as a kill during a write leaves it (its writer, a
# process of this host, has ended).
host=$(hostname | cut -d . -f 1 | tr -c 'A-Za-z0-9\n-' '-')
cp "$work/out/images/$(basename "$first").mat" \
  "$work/out/images/.$(basename "$first").mat.tmp-$(sh -c 'echo $$')-0-1-$host.part" 2>/dev/null || true

job2=$(submit) || fail "sbatch refused the second job: $job2"
jobs_submitted+=("$job2")
say "resubmitted as array job $job2"
wait_job "$job2" 300 || fail "job $job2 still in the queue after 300 s"
# The two bad files fail on purpose, in the shards that hold them.
for k in 0 1 2 3; do
  line=$(grep '^# summary' "$work/out/keybatch-extract-shard-$k-of-4.log" | tail -n 1 | sed 's/^# //')
  nfailed=$(sed -n 's/.*failed[^0-9]*\([0-9][0-9]*\).*/\1/p' <<<"$line")
  planted=$(grep -xF -e "images/empty.png" -e "images/cut off.png" "$tmp/shard-$k.txt" | tr '\n' ' ')
  expected=$(grep -cxF -e "images/empty.png" -e "images/cut off.png" "$tmp/shard-$k.txt")
  [ "$nfailed" = "$expected" ] || fail "task $k: $line; expected $expected failed"
  if [ "$expected" -gt 0 ]; then
    say "task $k: $line (the failure is expected: the bad file(s) planted in its shard, $planted)"
  else
    say "task $k: $line"
  fi
done

# Checks, in Octave: each output once, loads, equal to keyextract in this process.
cat >"$tmp/check.m" <<'EOF'
args = argv(); addpath(args{2}); addpath(args{1}); work = args{3};
names = strsplit(strtrim(fileread(fullfile(work, "good.txt"))), "\n");
found = dir(fullfile(work, "out", "images"));
found = {found.name};
mats = found(~cellfun(@isempty, regexp(found, "\\.mat$")));
assert(numel(mats) == numel(names), "expected %d MAT files, found %d", numel(names), numel(mats));
tmps = found(~cellfun(@isempty, regexp(found, "\\.tmp-")));
assert(isempty(tmps), "temporary files left: %s", strjoin(tmps, ", "));
for k = 1:numel(names)
  S = load(fullfile(work, "out", [names{k} ".mat"]));
  I = imread(fullfile(work, names{k}));
  [F, D, info] = keyextract(I, "PeakThreshold", 0.008, "DescriptorClass", "uint8");
  assert(isequal(S.frames, F) && isequal(S.descrs, D), "%s: not the features of keyextract", names{k});
  assert(isequal(rmfield(S.info, {"time", "memory"}), rmfield(info, {"time", "memory"})), "%s: another info", names{k});
end
printf("slurm_test: %d outputs, each once, equal to keyextract in this process\n", numel(names));
EOF
octave-cli --no-gui --norc --quiet --no-history "$tmp/check.m" "$mexdir" "$root/toolbox" "$work" \
  2> >(grep -v "ignoring const execution_exception" >&2) \
  || fail "the outputs are not right"

logs=$(cat "$work"/out/keybatch-extract-shard-*-of-4.log)
grep -q $'^failed\timages/empty.png\tempty file (0 bytes)$' <<<"$logs" || fail "the zero-byte file is not in the logs"
grep -q $'^failed\timages/cut off.png\tcannot read the image: ' <<<"$logs" || fail "the corrupt file is not in the logs"
say "the two planted bad files failed as expected, the logs giving the reasons: $(grep -h '^failed' "$work"/out/keybatch-extract-shard-*-of-4.log | sort -u \
  | awk -F '\t' '{ printf "%s%s (%s)", sep, $2, substr($3, 1, 40); sep = ", " }')"
left=$(find "$work/out" -name '.*.tmp-*' | wc -l)
[ "$left" -eq 0 ] || fail "$left temporary files left"
[ ! -e "$work/octave-workspace" ] || fail "the cancelled worker left an octave-workspace file"

# The pairs of the collection by image retrieval, a job of its own on 2 CPUs, then
# their matches as an array job of 4 tasks.
pjob=$(cd "$work" && sbatch --parsable --cpus-per-task=2 --mem-per-cpu=2G --chdir="$work" \
         --output="$work/pairs-%j.out" "$root/scripts/batch.sh" pairs list.txt out pairs.txt \
         Method retrieval Neighbours 3) || fail "sbatch refused the pairs job: $pjob"
jobs_submitted+=("$pjob")
wait_job "$pjob" 300 || fail "pairs job $pjob still in the queue after 300 s"
[ -f "$work/pairs.txt" ] || fail "the pairs job wrote no pairs file: $(cat "$work"/pairs-*.out 2>/dev/null)"
npairs=$(wc -l <"$work/pairs.txt")
# 40 images with features, each with 3 neighbours: 60 to 120 pairs, every name a good image
[ "$npairs" -ge 60 ] && [ "$npairs" -le 120 ] || fail "$npairs pairs, not 60 to 120"
cut -f 1,2 "$work/pairs.txt" | tr '\t' '\n' | sort -u | grep -vxFf "$work/good.txt" | grep -q . \
  && fail "the pairs name an image without features"
grep -q '^# summary: done 40, skipped 0, failed 2 of 42 entries' "$work/out/keybatch-pairs-shard-0-of-1.log" \
  || fail "the pairs log: $(grep '^# summary' "$work/out/keybatch-pairs-shard-0-of-1.log")"
say "pairs job $pjob: $npairs pairs of the 40 images with features (the 2 bad files left out)"
mjob=$(cd "$work" && sbatch --parsable --array=0-3 --cpus-per-task=1 --mem-per-cpu=2G --chdir="$work" \
         --output="$work/match-%A_%a.out" "$root/scripts/batch.sh" match pairs.txt out matches) \
  || fail "sbatch refused the match job: $mjob"
jobs_submitted+=("$mjob")
wait_job "$mjob" 300 || fail "match job $mjob still in the queue after 300 s"
made=$(find "$work/matches" -name '*.mat' ! -name '.*' | wc -l)
[ "$made" -eq "$npairs" ] || fail "match job $mjob made $made outputs for $npairs pairs"
say "match job $mjob (4 tasks): an output for each of the $npairs pairs"
say "PASSED: array job of 4 tasks, one cancelled while it ran and resumed on resubmission; pairs and their matches as jobs"

#!/usr/bin/env bash
# Bytes written and fsyncs per idle hour, by file, of the daemon's work loop at its default
# 15-second tick. The device is registered and set up, its managed MCP configuration holds two
# required servers with skills (written by a "refresh-mcp-credential" job that the fake cloud
# hands out on the first claim) and one other server; nothing else is queued. The daemon runs
# under strace; after a warm-up of VELK_IDLE_WARMUP seconds (default 60, which takes in the job)
# the writes of the next VELK_IDLE_SECONDS seconds (default 600) are summed by file, a staged
# temporary file counted as the target it is renamed to, and scaled to one hour. Writes to pipes,
# sockets and the log are not counted; an fsync of a folder is listed under the folder.
#
#   bash bench/idle_writes.sh            # after scripts/build
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$root/build}
. "$root/bench/fake_systemctl.sh"
warmup=${VELK_IDLE_WARMUP:-60}
seconds=${VELK_IDLE_SECONDS:-600}
daemon="$build/src/daemon/velk-daemon"
[ -x "$daemon" ] || { echo "no daemon at $daemon: run scripts/build first" >&2; exit 1; }
command -v strace >/dev/null || { echo "strace is needed (apt-get install strace)" >&2; exit 1; }

scratch=$(mktemp -d /tmp/velk-idle-writes.XXXXXX)
data="$scratch/data"
mkdir -p "$data/runtime" "$data/setup" "$scratch/bin"
cat > "$data/bootstrap-state.json" <<'JSON'
{
  "version": 1,
  "device": {"hostname": "velk-idle", "hardware_model": "Idle Board", "serial_number": "IDLE-0001",
             "primary_mac": "02:00:00:00:00:01", "supported": true},
  "provisioning": "connected",
  "wifi": {"hidden": false},
  "setup_complete": true,
  "created_at_unix": 1765584000,
  "updated_at_unix": 1765584000
}
JSON
credential="idle-bench-credential"
cat > "$data/runtime/cloud-bridge-state.json" <<JSON
{
  "version": 1,
  "device_id": "device-idle",
  "claim_state": "claimed",
  "device_credential": "$credential",
  "credential_header_name": "X-Velk-Device-Credential"
}
JSON

# Every monitored unit runs; "systemctl restart" of the MCP job goes through PATH.
write_fake_systemctl "$scratch/bin"

# The cloud's attested-context server and a second required one, each with a skill, and one
# server that is not required.
python3 - "$scratch/job.json" <<'PY'
import json, sys
def server(id, required, skill=None, addition=None):
    entry = {"keyPrefix": "sk-" + id[:4], "secret": "secret-of-" + id, "isRequired": required,
             "mcpServer": {"id": id, "name": id.title(), "endpoint": "https://mcp.example/" + id,
                           "auth": {"type": "bearer", "tokenRef": "mcp-key"}, "capabilities": ["tools"],
                           "tools": ["applications.create", "applications.list", "agents.create"]}}
    if skill:
        entry["skillName"] = skill
        entry["skillDescription"] = "Tools of " + id
    if addition:
        entry["systemPromptAddition"] = addition
    return entry
payload = {"configPath": "/etc/ondrel/config.yaml", "servers": [
    server("velk-attested-context", True, "velk-attested-context", "Prefer the attested context tools."),
    server("velk-kanban", True, "velk-kanban"),
    server("github", False),
]}
job = {"id": "job-mcp-1", "deviceId": "device-idle", "actionKind": "refresh-mcp-credential", "state": "claimed",
       "progressPercent": 0, "createdAtIso": "2025-01-01T00:00:00Z", "updatedAtIso": "2025-01-01T00:00:00Z",
       "summary": "", "payload": payload}
json.dump(job, open(sys.argv[1], "w"))
PY

cloud_log="$scratch/fake-cloud.log"
"$build/testing/fake-cloud" --credential "$credential" --job "$scratch/job.json" >"$cloud_log" 2>&1 &
cloud_pid=$!
cleanup() {
  kill "$cloud_pid" 2>/dev/null || true
  wait "$cloud_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
cloud_url=""
for _ in $(seq 100); do
  cloud_url=$(sed -n 's/^fake cloud listening on //p' "$cloud_log")
  [ -n "$cloud_url" ] && break
  sleep 0.1
done
[ -n "$cloud_url" ] || { echo "the fake cloud did not start" >&2; cat "$cloud_log" >&2; exit 1; }

total=$((warmup + seconds))
echo "idle daemon for ${warmup}s warm-up + ${seconds}s measured (15-second tick)..." >&2
status=0
PATH="$scratch/bin:$PATH" VELK_ONDREL_DATA_ROOT="$data" timeout -s INT "$total" \
  strace -f -ttt -y -s 0 -o "$scratch/trace" \
  -e trace=write,pwrite64,writev,pwritev,pwritev2,fsync,fdatasync,sync_file_range,rename,renameat,renameat2 \
  "$daemon" \
  --systemctl-bin "$scratch/bin/systemctl" \
  --cloud-api-base-url "$cloud_url" \
  --cloud-prototype-access-key "unused-access-key" \
  --history-path "$data/runtime/health-history.json" \
  --update-status-path "$data/runtime/update-status.json" \
  --setup-root "$data/setup" \
  --cloud-state-path "$data/runtime/cloud-bridge-state.json" \
  --cloud-outbox-path "$data/runtime/cloud-outbox.json" >"$scratch/daemon.log" 2>&1 || status=$?
# The time limit ending the loop is the expected way out.
[ "$status" -eq 124 ] || [ "$status" -eq 130 ] || [ "$status" -eq 0 ] || {
  echo "the daemon ended with status $status" >&2
  tail -20 "$scratch/daemon.log" >&2
  exit 1
}
grep -q "refresh-mcp-credential" "$cloud_log" || grep -q "jobs/job-mcp-1/device-status" "$cloud_log" || {
  echo "the MCP job was not reported" >&2
  exit 1
}

python3 - "$scratch/trace" "$warmup" "$seconds" "$scratch/" <<'PY'
import re, sys, collections
trace, warmup, seconds, scratch = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
io_re = re.compile(r'^\d+\s+(\d+\.\d+)\s+(\w+)\((\d+)<([^>]*)>.*=\s+(-?\d+)')
# rename("from", "to") and renameat(dirfd<dir>, "from", dirfd<dir>, "to"[, flags])
rename_re = re.compile(r'^\d+\s+\d+\.\d+\s+rename(?:at2?)?\((?:\S+<([^>]*)>, )?"([^"]*)", (?:\S+<([^>]*)>, )?"([^"]*)".*=\s+0')
def joined(folder, name):
    return name if name.startswith("/") or not folder else folder.rstrip("/") + "/" + name
events = []
renamed = {}
start = None
for line in open(trace):
    m = rename_re.match(line)
    if m:
        renamed[joined(m.group(1), m.group(2))] = joined(m.group(3), m.group(4))
        continue
    m = io_re.match(line)
    if not m:
        continue
    t = float(m.group(1))
    if start is None:
        start = t
    events.append((t, m.group(2), m.group(4), int(m.group(5))))
written = collections.Counter()
syncs = collections.Counter()
for t, call, path, result in events:
    if t < start + warmup or t >= start + warmup + seconds or not path.startswith("/"):
        continue
    if path.startswith(("/dev/", "/proc/")) or path.endswith("daemon.log"):
        continue
    path = renamed.get(path, path).replace(scratch, "")
    if call in ("fsync", "fdatasync", "sync_file_range"):
        if result == 0:
            syncs[path] += 1
    elif result > 0:
        written[path] += result
scale = 3600.0 / seconds
print(f"{'file (below the scratch folder)':<64} {'bytes/hour':>12} {'fsyncs/hour':>12}")
total_bytes = total_syncs = 0
for path in sorted(set(written) | set(syncs)):
    b, s = written[path] * scale, syncs[path] * scale
    total_bytes += b
    total_syncs += s
    print(f"{path:<64} {b:>12.0f} {s:>12.0f}")
print(f"{'total':<64} {total_bytes:>12.0f} {total_syncs:>12.0f}")
PY

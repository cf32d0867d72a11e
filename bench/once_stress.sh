#!/usr/bin/env bash
# Runs `velk-daemon --once` many times against a cloud port that refuses connections, for a
# registered device: every pass signs a telemetry post, fails to send it, queues it in the outbox
# and ends. Prints how many runs ended with each exit status (a signal shows as 128 + its number)
# and fails unless every run ended with 0. VELK_ONCE_RUNS (default 500) sets the number of runs,
# VELK_ONCE_LANES (default 3) how many run side by side.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$root/build}
. "$root/bench/fake_systemctl.sh"
runs=${VELK_ONCE_RUNS:-500}
lanes=${VELK_ONCE_LANES:-3}
daemon="$build/src/daemon/velk-daemon"
[ -x "$daemon" ] || { echo "no daemon at $daemon: run scripts/build first" >&2; exit 1; }

scratch=$(mktemp -d /tmp/velk-once-stress.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# A port that nothing listens on: the kernel picks a free one, which is then closed again.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

mkdir -p "$scratch/bin"
write_fake_systemctl "$scratch/bin"

# One data folder per lane, so that the lanes' outboxes do not meet.
for lane in $(seq "$lanes"); do
  data="$scratch/lane-$lane"
  mkdir -p "$data/runtime" "$data/setup"
  cat > "$data/bootstrap-state.json" <<'JSON'
{
  "version": 1,
  "device": {"hostname": "velk-stress", "hardware_model": "Stress Board", "supported": true},
  "provisioning": "connected",
  "wifi": {"hidden": false},
  "setup_complete": true,
  "created_at_unix": 1765584000,
  "updated_at_unix": 1765584000
}
JSON
  cat > "$data/runtime/cloud-bridge-state.json" <<'JSON'
{
  "version": 1,
  "device_id": "device-stress",
  "claim_state": "claimed",
  "device_credential": "stress-credential",
  "credential_header_name": "X-Velk-Device-Credential"
}
JSON
done

run_lane() {
  local lane=$1 count=$2 data="$scratch/lane-$1" status
  for _ in $(seq "$count"); do
    status=0
    VELK_ONDREL_DATA_ROOT="$data" VELK_LOG=warn "$daemon" --once \
      --systemctl-bin "$scratch/bin/systemctl" \
      --cloud-api-base-url "http://127.0.0.1:$port" \
      --cloud-prototype-access-key stress-key \
      --cloud-timeout-seconds 2 \
      --history-path "$data/runtime/health-history.json" \
      --update-status-path "$data/runtime/update-status.json" \
      --setup-root "$data/setup" \
      --cloud-state-path "$data/runtime/cloud-bridge-state.json" \
      --cloud-outbox-path "$data/runtime/cloud-outbox.json" >/dev/null 2>>"$scratch/stderr-$lane" || status=$?
    echo "$status" >>"$scratch/statuses-$lane"
  done
}

per_lane=$(( (runs + lanes - 1) / lanes ))
started=$(date +%s.%N)
pids=()
for lane in $(seq "$lanes"); do
  run_lane "$lane" "$per_lane" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
ended=$(date +%s.%N)

total=$(cat "$scratch"/statuses-* | wc -l)
echo "runs: $total against refusing port $port, $lanes side by side, $(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.1f", b - a }') s"
echo "exit status  runs"
sort -n "$scratch"/statuses-* | uniq -c | awk '{ printf "%11s  %s\n", $2, $1 }'
if grep -qv '^0$' "$scratch"/statuses-*; then
  echo "first error output of a failing run:" >&2
  cat "$scratch"/stderr-* | head -20 >&2
  exit 1
fi

# Sourced by the benchmark scripts. write_fake_systemctl DIR: a `systemctl` in DIR for which every
# monitored unit is active, enabled and meets its conditions, and every other call succeeds.
write_fake_systemctl() {
  cat > "$1/systemctl" <<'SH'
#!/bin/sh
case "$1" in
  is-active) echo active ;;
  is-enabled) echo enabled ;;
  show) echo ConditionResult=yes ;;
esac
exit 0
SH
  chmod +x "$1/systemctl"
}

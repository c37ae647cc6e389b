# shellcheck shell=bash
# Shared by the packaging tests: failures, a temporary folder that is removed at the end, the
# processes a test started, and an environment that keeps the programs away from the user's
# own settings.
set -euo pipefail

failures=0
# Records a failed check and goes on, so that one run shows every fault.
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
# Ends the test: non-zero when any check failed.
finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/tovrel-packaging.XXXXXX")
work=$(realpath "$work")
started_pids=()
cleanup() {
  for pid in "${started_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  chmod -R u+w "$work" 2>/dev/null || true  # a test may have made a folder read-only
  rm -rf "$work"
}
trap cleanup EXIT

# The programs see only settings folders of this test. Every UDP socket they open takes a port of
# the system's choosing, so that no run collides with another on the machine.
mkdir -p "$work/home" "$work/config/Tarvex" "$work/state" "$work/run"
chmod 700 "$work/run"
printf '[Download]\nMinOutboundPort=0\nMaxOutboundPort=0\n' >"$work/config/Tarvex/Common.ini"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
  XDG_RUNTIME_DIR="$work/run" TOVREL_MODEM_PASSWORD="" TOVREL_SMTP_PASSWORD=""
export LC_ALL=C.UTF-8

# Waits up to $2 seconds for the file $1 to hold a complete line.
wait_for_line() {
  local deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    if [ -s "$1" ] && [ "$(tail -c 1 "$1" | od -An -c | tr -d ' ')" = '\n' ]; then return 0; fi
    sleep 0.05
  done
  return 1
}

# Checks what a tree installed under $1 (with programs in $1/bin) can be asked without a
# modem: the programs start and the installed tovrel-cli reads the installed carriers file.
# $2 is a tovrel-cli that reads no carriers file, whose built-in list the installed file holds.
check_installed_programs() {
  local root=$1 reference=$2
  local out
  if out=$("$root/bin/tovrel-cli" --version 2>&1); then
    case "$out" in "tovrel-cli "*) ;; *) fail "tovrel-cli --version printed: $out" ;; esac
  else
    fail "tovrel-cli --version failed: $out"
  fi
  "$root/bin/tovrel-modem-sim" --help >/dev/null 2>&1 || fail "tovrel-modem-sim --help failed"

  # From a folder without a carriers.ini the installed program reads the shared file.
  mkdir -p "$work/elsewhere"
  local listed builtin
  listed=$(cd "$work/elsewhere" && "$root/bin/tovrel-cli" carriers 2>"$work/carriers.err") ||
    fail "tovrel-cli carriers failed: $(cat "$work/carriers.err")"
  [ "$(cat "$work/carriers.err")" = "From $root/share/tovrel/Carriers.ini:" ] ||
    fail "the installed tovrel-cli did not read $root/share/tovrel/Carriers.ini: $(cat "$work/carriers.err")"
  builtin=$(cd "$work/elsewhere" && "$reference" carriers 2>"$work/builtin.err")
  [ "$(cat "$work/builtin.err")" = "The built-in carriers (no carriers file):" ] ||
    fail "$reference read a carriers file: $(cat "$work/builtin.err")"
  if [ -z "$listed" ] || [ "$listed" != "$builtin" ]; then
    fail "the installed Carriers.ini does not hold the built-in carriers:"$'\n'"$listed"$'\n'"built in:"$'\n'"$builtin"
  fi
}

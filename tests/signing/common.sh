# shellcheck shell=bash
# Shared by the signing checks (sourced): result lines, and the local
# time-stamp server.

failures=0
ok() { echo "ok    $1"; }
bad() { echo "FAIL  $1"; failures=$((failures + 1)); }
check() { if eval "$2"; then ok "$1"; else bad "$1"; fi; }
# names DIR: the names in DIR, hidden ones too, sorted, on one line.
names() { find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort | tr '\n' ' '; }

# Starts tests/lib/tsa-server for PKI/tsa.cnf on 127.0.0.1, ended when the
# check exits; sets TSA_URL.
start_tsa() {  # start_tsa PKI WORK
  local port_file=$2/tsa.port
  rm -f "$port_file"
  "$(dirname "${BASH_SOURCE[0]}")/../lib/tsa-server" "$1/tsa.cnf" "$port_file" &
  tsa_pid=$!
  trap 'kill "$tsa_pid" 2>/dev/null' EXIT
  for _ in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.1; done
  [ -s "$port_file" ] || { echo "FAIL  the time-stamp server did not start"; exit 1; }
  # shellcheck disable=SC2034  # for the sourcing check
  TSA_URL=http://127.0.0.1:$(cat "$port_file")
}

# Everything under DIR with its hash, to show that DIR was left as it was.
snapshot() { (cd "$1" 2>/dev/null && find . -type f -exec sha256sum {} + | sort); }

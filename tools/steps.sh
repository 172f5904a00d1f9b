# shellcheck shell=bash
# Shared by tools/dist, tools/sign and tools/release (sourced): every step
# checked. The sourcing tool defines fail, which prints its one line and
# exits. (Folders are put in place by lib/folders.py.)

step() {  # step WHAT COMMAND...: runs COMMAND, or stops naming WHAT (and why, if it said)
  local what=$1 said
  shift
  said=$("$@" 2>&1 >/dev/null) || fail "cannot $what${said:+ (${said%%$'\n'*})}"
}

kivex() {  # kivex MODULE ARGS...: runs a command of tools/kivex/MODULE.py
  local tools
  tools=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || return 1
  PYTHONPATH=$tools /usr/bin/python3 -B -m "kivex.$1" "${@:2}"
}

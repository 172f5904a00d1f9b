# Shared by tools/dist, tools/sign and tools/release (sourced): every step
# checked, and a folder put into place whole. The sourcing tool defines
# fail, which prints its one line and exits.

step() {  # step WHAT COMMAND...: runs COMMAND, or stops naming WHAT (and why, if it said)
  local what=$1 said
  shift
  said=$("$@" 2>&1 >/dev/null) || fail "cannot $what${said:+ (${said%%$'\n'*})}"
}

# put_in_place STAGING FINAL: STAGING, a folder on FINAL's file system,
# becomes FINAL in one rename. An earlier FINAL is moved aside first (to
# $previous), moved back if the rename fails, and removed once it succeeded;
# a tool killed in between puts it back from its exit trap (restore_previous).
previous=""
put_in_place() {
  local staging=$1 final=$2
  if [ -e "$final" ]; then
    previous=$(mktemp -u "$(dirname "$final")/.$(basename "$final").previous.XXXXXX")
    step "move the earlier $final aside" mv "$final" "$previous"
  fi
  if ! mv "$staging" "$final" 2>/dev/null; then
    restore_previous "$final" || fail "cannot move $staging into $final, nor the earlier one back from $previous"
    fail "cannot move $staging into $final"
  fi
  if [ -n "$previous" ]; then
    step "remove the earlier $final, moved aside to $previous" rm -rf "$previous"
    previous=""
  fi
}

restore_previous() {  # restore_previous FINAL
  if [ -n "$previous" ] && [ -e "$previous" ] && [ ! -e "$1" ]; then
    mv "$previous" "$1" || return 1
  fi
  previous=""
}

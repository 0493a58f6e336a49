# Shared part of the stand-in tools: each logs its name and arguments to
# $TQ58_ROOT/var/log/commands.log and then plays the effect a test scripted
# for it in $TQ58_ROOT/standin/<name> (a shell script run with the same
# arguments), or succeeds quietly. Nothing touches the machine itself.
# Each names /bin/bash itself (through env, a start costs a process more).
# The daemons call some of them every second or two (ps, ip), so the shared
# part starts no process of its own: builtins only.
standin_name=${0##*/}

standin_log() {
  if [ -n "${TQ58_ROOT:-}" ]; then
    [ -d "$TQ58_ROOT/var/log" ] || mkdir -p "$TQ58_ROOT/var/log"
    # one write for the whole line, so that stand-ins running side by side
    # (a command started in the background) never mix their lines
    local line=$standin_name a
    for a in "$@"; do line+=" $a"; done
    printf '%s\n' "$line" >>"$TQ58_ROOT/var/log/commands.log"
  fi
}

# Runs the scripted effect if there is one; returns 1 when there is none.
standin_script() {
  local s="${TQ58_ROOT:-/nonexistent}/standin/$standin_name"
  if [ -f "$s" ]; then
    bash "$s" "$@"
    exit $?
  fi
  return 1
}

standin_default() {
  standin_log "$@"
  standin_script "$@" || exit 0
}

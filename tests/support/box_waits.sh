# box_waits.sh - the waits of the shell tests that drive a whole box through
# scripts/run-box (sourced). A poll that starts processes costs tens of
# milliseconds of CPU each time on a virtual machine, and these polls run
# for minutes: they read files with the shell's own builtins where they can,
# and a wait that lasts polls less often.

# a pause without a process
exec {box_waits_tick}<> <(:)
pause() { read -rt "$1" -u "$box_waits_tick" _ || :; }

# wait_for SECONDS COMMAND...: runs COMMAND until it succeeds, every 0.1 s at
# first and up to once a second; after SECONDS (the bound of a hung box
# only), the status of one last try.
wait_for() {
  local end=$((SECONDS + $1)) nap=0.1
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || { "$@"; return; }
    pause $nap
    case $nap in 0.1) nap=0.2 ;; 0.2) nap=0.5 ;; *) nap=1 ;; esac
  done
}

# holds FILE TEXT [COUNT]: FILE holds TEXT at least COUNT times (1), read
# without a process (for small files: a run's own output)
holds() {
  local text="" n=${3:-1}
  { read -r -d '' text <"$1"; } 2>/dev/null
  while ((n > 0)); do
    [[ $text == *"$2"* ]] || return 1
    text=${text#*"$2"}
    n=$((n - 1))
  done
}

# gone PID: the process has ended
gone() { ! kill -0 "$1" 2>/dev/null; }

# panel_has PATTERN: the panel's line as the viewer prints it matches the
# extended regular expression
panel_has() { [[ $(panel_view --text) =~ $1 ]]; }

# key CODE: a front key (input_tool on PATH); the player daemon reads the
# key device, and a key that found no reader (the player starting again)
# was not sent: it is sent again. The caller's fail ends the test.
key() {
  local n
  for n in $(seq 50); do
    input_tool key tq58_key "$1" 2>/dev/null && return 0
    pause 0.1
  done
  fail "input_tool key tq58_key $1 found no reader"
}

# presses CODE COUNT: quick presses of a front key, in one write: one by
# one, a loaded machine may spread them further apart than the panel counts
# as quick
presses() {
  local records="" n
  for _ in $(seq "$2"); do records+=" 1 $1 1 0 0 0 1 $1 0 0 0 0"; done
  for n in $(seq 50); do
    # shellcheck disable=SC2086
    input_tool raw tq58_key $records 2>/dev/null && return 0
    pause 0.1
  done
  fail "input_tool raw tq58_key found no reader"
}

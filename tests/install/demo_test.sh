#!/usr/bin/env bash
# The README's first command, scripts/demo, run on this build's programs (KAVRO_DEMO_BUILD).
#   demo_test.sh complete SOURCE BUILD      the whole flow: exit 0, the report, nothing left running
#   demo_test.sh interrupted SOURCE BUILD   Ctrl-C while the service runs: exit 130, nothing left
# Either way no process of the demo and no service entry may survive it; its folder stays.
set -uo pipefail
mode=$1
src=$2
build=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() { # MESSAGE CONDITION...
  local message=$1
  shift
  if ! "$@"; then
    echo "FAIL: $message" >&2
    failures=$((failures + 1))
  fi
}
matches() { compgen -G "$1" >/dev/null; }
contains() { grep -qF -- "$2" "$1"; }

# Processes whose command line names the demo folder (the service, the doubles).
leftovers() {
  local p
  for p in /proc/[0-9]*; do
    [ "$p" = "/proc/$$" ] && continue
    { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -qF -- "$1" && echo "${p#/proc/}: $({ tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null)"
  done
  return 0
}

out=$work/demo.out
case "$mode" in
  complete)
    TMPDIR=$work KAVRO_DEMO_BUILD=$build "$src/scripts/demo" >"$out" 2>&1
    rc=$?
    ;;
  interrupted)
    # Its own process group, so that the interrupt reaches the demo and its foreground child, as
    # Ctrl-C does; a background job would start with SIGINT ignored.
    TMPDIR=$work KAVRO_DEMO_BUILD=$build env --default-signal=INT setsid "$src/scripts/demo" >"$out" 2>&1 &
    pid=$!
    for _ in $(seq 1200); do
      contains "$out" "== run 1:" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -INT -- "-$pid"
    wait "$pid"
    rc=$?
    ;;
  *)
    echo "usage: demo_test.sh complete|interrupted SOURCE BUILD" >&2
    exit 2
    ;;
esac

demo=$(sed -n 's/^The demo folder is left at //p' "$out" | tail -n 1)
if [ -z "$demo" ] || [ ! -d "$demo" ]; then
  echo "FAIL: the demo did not name the folder it left (exit $rc)" >&2
  cat "$out" >&2
  exit 1
fi

for _ in $(seq 100); do # a stopped process may take a moment to exit
  [ -z "$(leftovers "$demo")" ] && break
  sleep 0.1
done
check "processes of the demo are still running: $(leftovers "$demo")" test -z "$(leftovers "$demo")"
state=$("$build/bin/kavro-sc" --hive "$demo/registry.db" query KAVRO_VELTRANO_Service 2>&1)
check "the service entry was not deleted (query says: $state)" test "$state" = "Not Exist"

if [ "$mode" = complete ]; then
  check "the demo failed (exit $rc)" test "$rc" -eq 0
  check "no success line" contains "$out" "demo: OK — 7 punches posted to Factorial, 2 keep-alives"
  for heading in "What Factorial received" "What the vendor service received" \
    "Files written beside the punches" "Failure lists:" "Log of the run:" "Where everything is:"; do
    check "the report has no \"$heading\"" contains "$out" "$heading"
  done
  check "the report does not list a received punch" \
    grep -qE '^  101 +Anna Puig +clock_in +[0-9]{4}-[0-9]{2}-[0-9]{2}T08:02:11' "$out"
  check "the report does not show the bad line's failure" contains "$out" "this line is not a punch ->"
  check "the log is not in the installation folder" matches "$demo/kavro-veltrano/logs/log_*.log"
  check "the employee map is not in the installation folder" test -f "$demo/kavro-veltrano/DDBB.db"
  check "the doubles were installed with the programs" \
    test ! -e "$demo/kavro-veltrano/factorial-double" -a ! -e "$demo/kavro-veltrano/vendor-double"
else
  check "the interrupted demo exited with $rc, not 130" test "$rc" -eq 130
  check "the interrupt came after the service was created" contains "$out" "CreateService SUCCESS"
fi

if [ "$failures" -gt 0 ]; then
  echo "--- demo output ---" >&2
  cat "$out" >&2
  exit 1
fi
echo "demo ($mode): OK"

#!/usr/bin/env bash
# The Debian package of this build: cpack makes it, dpkg installs it into temporary roots (its
# maintainer scripts run without chroot and act below $DPKG_ROOT), and the installed layout, the
# service entry through an upgrade and a removal, and the systemd unit are checked.
#   package_test.sh BUILD
set -uo pipefail
build=$1
service=KAVRO_VELTRANO_Service
prefix=opt/kavro-veltrano

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: dpkg needs root to install the package's files"
  exit 77
fi
export PATH=$PATH:/usr/sbin:/sbin
export KAVRO_SERVICE_BACKEND=direct
unset KAVRO_REGISTRY KAVRO_SYSTEMD_UNIT_DIR KAVRO_FIRST_TICK_SECONDS

work=$(mktemp -d)
started=()
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() { # MESSAGE CONDITION...
  local message=$1
  shift
  if ! "$@"; then
    echo "FAIL: $message" >&2
    failures=$((failures + 1))
  fi
}
die() {
  echo "FAIL: $*" >&2
  exit 1
}
matches() { compgen -G "$1" >/dev/null; }
mode_of() { stat -c %a "$1" 2>/dev/null; }
# True once process PID has ended (a stopped service may take a moment to exit after it reports it).
gone() {
  for _ in $(seq 100); do
    [ -d "/proc/$1" ] && [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ] || return 0
    sleep 0.1
  done
  return 1
}

# A root with an empty dpkg database.
new_root() {
  local r=$work/$1
  mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/triggers"
  : >"$r/var/lib/dpkg/status"
  : >"$r/var/lib/dpkg/available"
  echo "$r"
}
pkg() { # ROOT dpkg-ARGS...: the host's libraries are outside the root, hence --force-depends
  local r=$1
  shift
  dpkg --root="$r" --force-script-chrootless --force-depends "$@" >>"$work/dpkg.log" 2>&1 ||
    die "dpkg $* failed: $(tail -n 20 "$work/dpkg.log")"
}
sc() { "$build/bin/kavro-sc" --hive "$1" "${@:2}"; }

# ---- the package --------------------------------------------------------------------------------
cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 || die "cpack failed: $(cat "$work/cpack.log")"
debs=("$work"/pkg/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then die "cpack made no single .deb: ${debs[*]}"; fi
deb=${debs[0]}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
check "package name" test "$(dpkg-deb -f "$deb" Package)" = kavro-veltrano
check "package version is not $version" test "$(dpkg-deb -f "$deb" Version)" = "$version"
depends=$(dpkg-deb -f "$deb" Depends)
for d in ca-certificates libcurl4 libsqlite3-0; do
  check "Depends lacks $d: $depends" grep -q "$d" <<<"$depends"
done

gui=0
[ -x "$build/bin/KAVRO_VELTRANO_Settings" ] && gui=1
expected="./$prefix/KAVRO_VELTRANO
./$prefix/README.md
./$prefix/examples/demo-hanvon.json
./$prefix/examples/demo-setup.json
./$prefix/examples/factorial-setup.json
./$prefix/kavro-reg
./$prefix/kavro-sc"
[ "$gui" = 1 ] && expected+=$'\n'"./$prefix/KAVRO_VELTRANO_Settings"
for shot in config aplicacio test; do expected+=$'\n'"./$prefix/docs/screenshots/$shot.png"; done
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | LC_ALL=C sort)
expected=$(LC_ALL=C sort <<<"$expected")
check "the package holds other files than expected:
$(diff <(echo "$expected") <(echo "$files"))" test "$files" = "$expected"

# ---- installation -------------------------------------------------------------------------------
root=$(new_root upgrade)
hive=$root/var/lib/kavro/registry.db
inst=$root/$prefix
pkg "$root" -i "$deb"
check "/var/lib/kavro is not 0700" test "$(mode_of "$root/var/lib/kavro")" = 700
check "/etc/kavro is not 0700" test "$(mode_of "$root/etc/kavro")" = 700
check "the package created a service entry" test ! -e "$hive"
check "installed program does not run" grep -qF "V.$version" <(LC_ALL=C "$inst/KAVRO_VELTRANO" --version)
for p in KAVRO_VELTRANO kavro-reg kavro-sc; do
  check "$p is not stripped" grep -q ", stripped" <(file "$inst/$p")
done

# The service, created by the installed program and started; an upgrade stops it and starts the new one.
KAVRO_REGISTRY=$hive "$inst/KAVRO_VELTRANO" --install >/dev/null || die "KAVRO_VELTRANO --install failed"
check "--install did not point the entry at the installed program" \
  grep -qF "$inst/KAVRO_VELTRANO" <(KAVRO_REGISTRY=$hive "$build/bin/kavro-reg" --key "$service" get ImagePath)
sc "$hive" start "$service" >/dev/null || die "the installed service did not start"
pid_of() { sc "$hive" list | awk -F'\t' -v s="$service" '$1 == s { print $3 }'; }
before=$(pid_of)
started+=("$before")
pkg "$root" -i "$deb"
check "the service is not running after the upgrade" test "$(sc "$hive" query "$service")" = Running
after=$(pid_of)
started+=("$after")
check "the upgrade did not restart the service (pid $before, then $after)" test "$before" != "$after"
check "the old service process is still there" gone "$before"
check "the restart note was left behind" test ! -e "$root/var/lib/kavro/.restart-after-upgrade"
starts=$(cat "$inst"/logs/log_*.log | grep -c "KAVRO_VELTRANO: Start")
check "the log shows $starts starts, not 2" test "$starts" -eq 2

# Removal: the service stops and its entry goes; settings, logs and the employee map stay.
pkg "$root" -r kavro-veltrano
check "the service entry survived the removal" test "$(sc "$hive" query "$service")" = "Not Exist"
check "the service process survived the removal" gone "$after"
check "the programs survived the removal" test ! -e "$inst/KAVRO_VELTRANO" -a ! -e "$inst/kavro-sc"
check "the removal deleted the settings" test -f "$hive"
check "the removal deleted the logs" matches "$inst/logs/log_*.log"

# ---- a removal with no service, and a systemd unit -----------------------------------------------
root=$(new_root never-created)
pkg "$root" -i "$deb"
pkg "$root" -r kavro-veltrano
check "removing an installation without service made a hive" test ! -e "$root/var/lib/kavro/registry.db"

# On a machine booted with systemd: the unit that "KAVRO_VELTRANO --install" writes, and its
# removal, with a systemctl that records what it is asked. The unit names the hive; removal finds it.
root=$(new_root systemd)
units=$root/etc/systemd/system
hive=$root/var/lib/kavro/custom-hive.db
mkdir -p "$units" "$work/fakebin"
cat >"$work/fakebin/systemctl" <<EOF
#!/bin/sh
echo "\$*" >>"$work/systemctl.log"
EOF
chmod 755 "$work/fakebin/systemctl"
pkg "$root" -i "$deb"
(
  export PATH=$work/fakebin:$PATH KAVRO_SERVICE_BACKEND=systemd KAVRO_SYSTEMD_UNIT_DIR=$units
  KAVRO_REGISTRY=$hive KAVRO_ANSI_CODEPAGE=CP1252 "$root/$prefix/KAVRO_VELTRANO" --install >/dev/null
) || die "KAVRO_VELTRANO --install (systemd) failed"
unit=$units/$service.service
for line in "ExecStart=\"$root/$prefix/KAVRO_VELTRANO\"" "Environment=\"KAVRO_REGISTRY=$hive\"" \
  "Environment=\"KAVRO_ANSI_CODEPAGE=CP1252\"" "Restart=on-failure" "User=root" "WantedBy=multi-user.target"; do
  check "the unit lacks $line" grep -qxF "$line" "$unit"
done
check "the unit was not enabled" grep -qxF "enable $service.service" "$work/systemctl.log"
(
  export PATH=$work/fakebin:$PATH KAVRO_SERVICE_BACKEND=systemd KAVRO_SYSTEMD_UNIT_DIR=$units
  pkg "$root" -r kavro-veltrano
) || exit 1
check "the removal left the unit" test ! -e "$unit"
check "the removal did not disable the unit" grep -qxF "disable $service.service" "$work/systemctl.log"
check "the removal left the service entry in the unit's hive" test "$(sc "$hive" query "$service")" = "Not Exist"

if [ "$failures" -gt 0 ]; then
  echo "--- dpkg ---" >&2
  cat "$work/dpkg.log" >&2
  exit 1
fi
echo "package: OK ($deb)"

#!/usr/bin/env bash
# Checks the project as others use it, outside this repository:
#   1. a Release build installed into a temporary prefix: versioned SONAMEs; an outside CMake
#      project that only finds the package builds the README's example program, and so does a
#      plain compiler call through pkg-config; each one, run against the installed
#      zorvane-logd, prints 5 entries;
#   2. the Debian packages (scripts/package.sh) installed with dpkg -i, checked the same way
#      against /usr; then the packaged service run as its user zorvane, as its unit runs it
#      (its settings file, its options, a state directory for its journal), and a
#      zorvane-monitor --system of another user (nobody) that finds it through the installed
#      /etc/zorvane/ipc.conf and prints an entry; then
#      the packages purged, and the users zorvane and zorvane-forward removed when this test
#      made them (purging keeps a package's system users, as Debian does). Only as root, where dpkg may install: a user
#      who is not root sees it skipped, unless DEB=1 (then through sudo); DEB=0 skips it;
#      DEBS=FOLDER takes the packages from there instead of building them. Two runs at once
#      take turns here (scripts/package-lock.sh);
#   3. the project as an add_subdirectory of an outside project, with the defaults, in a
#      MinSizeRel build: only the libraries are made, without warnings, without -Werror, and
#      nothing is written into the consumer's bin or lib folder.
# BUILD_DIR (default build-install) is the Release build; the other folders are temporary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
root=$PWD
build=${BUILD_DIR:-build-install}
example=$root/tools/examples/connect_example.cpp
sample=$root/samples/sample-log.jsonl

work=$(mktemp -d)
logd_pid=""
system_logd_pid=""
deb_installed=""
made_run_dir=""
state_dir=""
made_users=()
system_users=(zorvane zorvane-forward)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
packages=(zorvane libzorvane-dev libzorvane3)
cleanup() {
  if [ -n "$logd_pid" ] && kill -0 "$logd_pid" 2>/dev/null; then kill -TERM "$logd_pid"; wait "$logd_pid" || true; fi
  if [ -n "$system_logd_pid" ]; then $sudo kill -TERM "$system_logd_pid" 2>/dev/null || true; wait "$system_logd_pid" || true; fi
  if [ -n "$made_run_dir" ]; then $sudo rm -rf /run/zorvane; fi
  if [ -n "$state_dir" ]; then $sudo rm -rf "$state_dir"; fi
  if [ -n "$deb_installed" ]; then $sudo dpkg -P "${packages[@]}" >/dev/null || true; fi
  # Debian leaves a package's system users behind on purge; those this test made go.
  remove_made_users || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "test-install: FAIL: $*" >&2; exit 1; }

# Removes the system users (and their groups) that the packages made in this test.
remove_made_users() {
  local user
  for user in "${made_users[@]}"; do
    ! getent passwd "$user" >/dev/null || $sudo userdel "$user"
    ! getent group "$user" >/dev/null || $sudo groupdel "$user"
  done
  made_users=()
}

# Starts the installed zorvane-logd ($1: its folder) replaying the sample on a private socket
# directory, with a journal of its own, once a client is registered, and waits until it says it
# is published. (Without --journal it would write to this user's state folder.)
start_logd() {
  export VYR_IPC_DIR=$work/ipc
  rm -rf "$VYR_IPC_DIR" "$work/ready" "$work/journal"; mkdir -m 0700 "$VYR_IPC_DIR"
  mkfifo "$work/ready"
  "$1/zorvane-logd" --replay "$sample" --journal "$work/journal" --wait-clients 1 \
    --ready-fd 3 3>"$work/ready" 2>"$work/logd.log" &
  logd_pid=$!
  local state=""
  read -r state <"$work/ready" || true
  [ "$state" = READY=1 ] || { cat "$work/logd.log" >&2; fail "zorvane-logd did not get published"; }
}

stop_logd() {
  kill -TERM "$logd_pid"
  wait "$logd_pid" || fail "zorvane-logd did not end with 0 on SIGTERM"
  logd_pid=""
}

# Runs a build of the example program ($2) against the installed zorvane-logd in $1: it must
# reach the service and print 5 entries.
run_example() {
  start_logd "$1"
  timeout 60 "$2" >"$work/example.out" 2>"$work/example.err" ||
    { cat "$work/example.err" >&2; fail "$2 failed"; }
  stop_logd
  local entries
  entries=$(grep -c "LOGTYPE_" "$work/example.out" || true)
  [ "$entries" -eq 5 ] || { cat "$work/example.out" >&2; fail "$2 printed $entries entries, not 5"; }
  echo "   $2: 5 entries"
}

# systemd-analyze verify of the installed units of zorvane-logd and zorvane-forward (it needs no
# running systemd), together, since the forwarder's is ordered after the service's: any
# complaint, an unknown key, a missing program or man page among them, fails. Outside /usr the
# units are checked with their program's path moved under the prefix.
verify_units() {
  local prefix=$1 units=$1/lib/systemd/system unit name
  # Debian's packages put units in /lib/systemd/system.
  [ "$prefix" != /usr ] || units=/lib/systemd/system
  rm -rf "$work/unit"; mkdir -p "$work/unit"
  for name in zorvane-logd.service zorvane-forward.service; do
    unit=$units/$name
    [ -f "$unit" ] || fail "no systemd unit at $unit"
    sed "s|^ExecStart=[^ ]*/\(zorvane-[a-z]*\) |ExecStart=$prefix/bin/\1 |" "$unit" > "$work/unit/$name"
    grep -q "^ExecStart=$prefix/bin/" "$work/unit/$name" || fail "$unit has no ExecStart of a zorvane program"
  done
  (cd "$work/unit" && MANPATH=$prefix/share/man \
     systemd-analyze verify ./zorvane-logd.service ./zorvane-forward.service) \
    >"$work/verify.log" 2>&1 || true
  [ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify of the units in $units"; }
  echo "   systemd-analyze verify of zorvane-logd.service and zorvane-forward.service: no complaint"
}

# The checks against an installed prefix ($1) with its library folder ($2) and its settings
# folder ($4: /etc for /usr, else under the prefix).
check_prefix() {
  local prefix=$1 libdir=$2 out=$work/out-${3} sysconfdir=$4
  echo "== $prefix: the man pages, the settings and the systemd units"
  for program in zorvane-logd zorvane-monitor zorvane-forward; do
    MANPATH=$prefix/share/man man -w "$program" >/dev/null || fail "no man page of $program"
  done
  for conf in logd ipc forward; do
    [ -f "$sysconfdir/zorvane/$conf.conf" ] || fail "no $sysconfdir/zorvane/$conf.conf"
  done
  verify_units "$prefix"
  echo "== $prefix: SONAMEs"
  for lib in zorvane ipc2 datetime diagnostics; do
    objdump -p "$libdir/libvyr_$lib.so" | grep -q "SONAME *libvyr_$lib\.so\.3$" ||
      fail "libvyr_$lib.so has no versioned SONAME"
  done
  objdump -p "$libdir/libvyr_zorvane.so" | grep SONAME
  # Found from where they are, never from the build tree.
  for file in "$libdir"/libvyr_*.so.3 "$prefix"/bin/zorvane-logd "$prefix"/bin/zorvane-monitor; do
    ! objdump -p "$file" | grep -E "R(UN)?PATH" | grep -v -E 'R(UN)?PATH +\$ORIGIN(/[^:]*)?$' ||
      fail "$file has a search path outside the prefix"
  done

  echo "== $prefix: an outside CMake project with find_package(Zorvane CONFIG REQUIRED)"
  cmake -S "$root/tests/install/consumer" -B "$out/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$prefix" -DEXAMPLE="$example" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build "$out/cmake" >/dev/null
  run_example "$prefix/bin" "$out/cmake/connect-example"

  echo "== $prefix: the same through pkg-config --cflags --libs zorvane"
  local pc_dir=$libdir/pkgconfig flags rpath=()
  flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs zorvane)
  [ "$prefix" = /usr ] || rpath=(-Wl,-rpath,"$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=libdir zorvane)")
  # shellcheck disable=SC2086 # the flags are words
  g++ -std=c++20 -Wall -Wextra -Werror -o "$out/pc-example" "$example" $flags "${rpath[@]}"
  run_example "$prefix/bin" "$out/pc-example"
}

echo "== Release build in $build, installed into a temporary prefix"
# Through ccache when it is installed, as scripts/build.sh builds (scripts/ccache.sh).
# shellcheck source=scripts/ccache.sh
. scripts/ccache.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYR_WERROR=ON "${ccache_args[@]}" \
      -DVYR_BUILD_TESTS=OFF -DVYR_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
# Nothing of it lands outside the prefix (the settings go to its etc, not to /etc).
outside=$(grep -v "^$work/prefix/" "$build/install_manifest.txt" || true)
[ -z "$outside" ] || fail "cmake --install --prefix wrote outside the prefix: $outside"
libdir_rel=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
check_prefix "$work/prefix" "$work/prefix/$libdir_rel" prefix "$work/prefix/etc"

# The packaged service as its unit runs it, here without systemd: as the user zorvane, with the
# unit's environment (VYR_IPC_DIR) and its ExecStart= (the settings file
# /etc/zorvane/logd.conf and $ZORVANE_LOGD_OPTIONS, split into words as systemd splits them),
# all read from the installed unit; /run/zorvane is made as the unit's RuntimeDirectory= makes
# it, and a temporary folder owned by zorvane, mode 0750, stands for its StateDirectory=
# (STATE_DIRECTORY), where the service keeps its journal. The service admits one more user,
# nobody, as a drop-in would list it (VYR_IPC_ALLOW_UIDS). A zorvane-monitor --system run as
# nobody finds it through the installed /etc/zorvane/ipc.conf alone and must print one entry.
check_system_service() {
  local unit=/lib/systemd/system/zorvane-logd.service zorvane_uid other_uid options dir exec
  local -a command
  zorvane_uid=$(id -u zorvane)
  other_uid=$(id -u nobody)
  dir=$(sed -n 's/^Environment=VYR_IPC_DIR=//p' "$unit")
  options=$(sed -n 's/^Environment="ZORVANE_LOGD_OPTIONS=\(.*\)"$/\1/p' "$unit")
  exec=$(sed -n 's/^ExecStart=//p' "$unit")
  [ "$dir" = /run/zorvane ] || fail "the unit's VYR_IPC_DIR is '$dir', not /run/zorvane"
  [ "$(sed -n 's/^dir *= *//p' /etc/zorvane/ipc.conf)" = "$dir" ] ||
    fail "/etc/zorvane/ipc.conf names another directory than the unit's $dir"
  # shellcheck disable=SC2016 # the unit's own words, $ZORVANE_LOGD_OPTIONS unexpanded
  [ "$exec" = '/usr/bin/zorvane-logd --config /etc/zorvane/logd.conf $ZORVANE_LOGD_OPTIONS' ] ||
    fail "the unit's ExecStart is '$exec'"
  # read -a splits on blanks and expands no pattern (zorvane-forward* stays a word), as systemd.
  read -r -a command <<<"${exec//\$ZORVANE_LOGD_OPTIONS/$options}"
  echo "== the packaged service as user zorvane (uid $zorvane_uid): ${command[*]}"
  [ ! -e "$dir" ] || fail "$dir exists already"
  $sudo install -d -o zorvane -g zorvane -m 0711 "$dir"
  made_run_dir=1
  state_dir=$(mktemp -d)
  $sudo chown zorvane:zorvane "$state_dir"
  $sudo chmod 0750 "$state_dir"
  rm -f "$work/system-ready"; mkfifo -m 0666 "$work/system-ready"
  $sudo env -i PATH=/usr/bin:/bin VYR_IPC_DIR="$dir" VYR_IPC_ALLOW_UIDS="$other_uid" \
    STATE_DIRECTORY="$state_dir" setpriv --reuid zorvane --regid zorvane --init-groups \
    "${command[@]}" --ready-fd 3 3>"$work/system-ready" 2>"$work/system-logd.log" &
  system_logd_pid=$!
  local state=""
  read -r state <"$work/system-ready" || true
  [ "$state" = READY=1 ] || { cat "$work/system-logd.log" >&2; fail "the packaged zorvane-logd did not get published"; }
  [ "$(stat -c %U "$dir/"*)" = zorvane ] || fail "the service's socket is not zorvane's"

  echo "== zorvane-monitor --system --count 1 as user nobody (uid $other_uid)"
  $sudo env -i PATH=/usr/bin:/bin setpriv --reuid nobody --regid nogroup --clear-groups \
    timeout 30 /usr/bin/zorvane-monitor --system --count 1 --output record \
    >"$work/system-monitor.out" 2>"$work/system-monitor.err" ||
    { cat "$work/system-monitor.err" "$work/system-logd.log" >&2; fail "zorvane-monitor --system as nobody failed"; }
  local entries
  entries=$(grep -c '^LogMessage; ' "$work/system-monitor.out" || true)
  [ "$entries" -eq 1 ] || { cat "$work/system-monitor.out" >&2; fail "zorvane-monitor as nobody printed $entries entries, not 1"; }
  echo "   $(cut -c1-100 "$work/system-monitor.out")"

  $sudo kill -TERM "$system_logd_pid"
  wait "$system_logd_pid" || fail "the packaged zorvane-logd did not end with 0 on SIGTERM"
  system_logd_pid=""
  [ -z "$(ls -A "$dir")" ] || fail "the service left $(ls -A "$dir") in $dir"
  $sudo rm -rf "$dir"
  made_run_dir=""
  # Its journal, in the state directory, the service's own: the history holds what it delivered.
  [ "$(stat -c %U "$state_dir/journal")" = zorvane ] || fail "no journal of zorvane in the state directory"
  $sudo env -i PATH=/usr/bin:/bin setpriv --reuid zorvane --regid zorvane --init-groups \
    /usr/bin/zorvane-monitor --journal "$state_dir/journal" -n 1 --output record \
    >"$work/system-history.out" 2>"$work/system-history.err" ||
    { cat "$work/system-history.err" >&2; fail "zorvane-monitor --journal of the service's journal failed"; }
  entries=$(grep -c '^LogMessage; ' "$work/system-history.out" || true)
  [ "$entries" -eq 1 ] || { cat "$work/system-history.out" >&2; fail "the service's journal gave $entries entries, not 1"; }
  echo "   journal in \$STATE_DIRECTORY/journal: $(cut -c1-80 "$work/system-history.out")"
  $sudo rm -rf "$state_dir"
  state_dir=""
}

deb_check=${DEB:-auto}
if [ "$deb_check" = auto ] && [ "$(id -u)" -eq 0 ]; then
  deb_check=1
elif [ "$deb_check" = auto ]; then
  echo "== skipped: the Debian package check: it installs packages, which needs root" \
       "(DEB=1 runs it through sudo)"
  deb_check=0
fi
if [ "$deb_check" != 0 ]; then
  debs=${DEBS:-}
  if [ -z "$debs" ]; then
    debs=$work/debs
    scripts/package.sh "$debs"
  fi
  echo "== the Debian packages, installed with dpkg -i"
  # shellcheck source=scripts/package-lock.sh
  . scripts/package-lock.sh
  package_lock test-install
  for p in "${packages[@]}"; do
    ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
      fail "the package $p is installed already"
  done
  for user in "${system_users[@]}"; do
    getent passwd "$user" >/dev/null || made_users+=("$user")
  done
  deb_installed=1
  $sudo dpkg -i "$debs"/libzorvane3_*.deb "$debs"/libzorvane-dev_*.deb "$debs"/zorvane_*.deb >/dev/null
  for user in "${system_users[@]}"; do
    getent passwd "$user" >/dev/null || fail "the package made no user $user"
  done
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  check_prefix /usr "/usr/lib/$multiarch" deb /etc
  check_system_service
  $sudo dpkg -P "${packages[@]}" >/dev/null
  deb_installed=""
  # Debian keeps a package's system users on purge; those this test made go, while the lock
  # is held, so that another run never sees a user that is about to go.
  if [ "${#made_users[@]}" -gt 0 ]; then
    echo "   purged; the users that the package made are removed: ${made_users[*]}"
    remove_made_users
  fi
  package_unlock
  for file in "/usr/lib/$multiarch/libvyr_zorvane.so.3" /usr/bin/zorvane-logd \
              /usr/include/vyr/iface/zorvane/version.h /lib/systemd/system/zorvane-logd.service \
              /lib/systemd/system/zorvane-forward.service /etc/zorvane; do
    [ ! -e "$file" ] || fail "dpkg -P left $file behind"
  done
fi

echo "== add_subdirectory of an outside project, defaults, MinSizeRel"
sub=$work/subproject
cmake -S "$root/tests/install/subproject" -B "$sub" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
      -DZORVANE_SOURCE="$root" -DEXAMPLE="$example" >/dev/null
cmake --build "$sub" >"$work/subproject.log" 2>&1 || { cat "$work/subproject.log" >&2; fail "subproject build"; }
! grep -q "warning:" "$work/subproject.log" || { cat "$work/subproject.log" >&2; fail "warnings in the subproject build"; }
! grep -q -- "-Werror" "$sub/build.ninja" || fail "the subproject build uses -Werror"
for folder in bin lib; do [ ! -e "$sub/$folder" ] || fail "the subproject wrote into the consumer's $folder"; done
built=$(cd "$sub" && ninja -t targets all | sed -n 's/: .*//p' | grep -E '(^|/)(zorvane-logd|zorvane-monitor|[a-z0-9_]*_test)$' || true)
[ -z "$built" ] || fail "the subproject build makes more than the libraries: $built"
run_example "$build/bin" "$sub/connect-example"
echo "== install checks passed"

#!/usr/bin/env bash
# Checks the project as others use it, outside this repository:
#   1. a Release build installed into a temporary prefix: versioned SONAMEs; an outside CMake
#      project that only finds the package builds the README's example program, and so does a
#      plain compiler call through pkg-config; each one, run against the installed
#      zorvane-logd, prints 5 entries;
#   2. the Debian packages (scripts/package.sh) installed with dpkg -i, checked the same way
#      against /usr; then the packaged service run as its user zorvane, as its unit runs it,
#      and a zorvane-monitor of another user (nobody) that finds it and prints an entry; then
#      the packages purged, and the user zorvane removed when this test made it (purging keeps
#      a package's system user, as Debian does). Only as root, where dpkg may install: a user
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
made_user=""
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
packages=(zorvane libzorvane-dev libzorvane3)
cleanup() {
  if [ -n "$logd_pid" ] && kill -0 "$logd_pid" 2>/dev/null; then kill -TERM "$logd_pid"; wait "$logd_pid" || true; fi
  if [ -n "$system_logd_pid" ]; then $sudo kill -TERM "$system_logd_pid" 2>/dev/null || true; wait "$system_logd_pid" || true; fi
  if [ -n "$made_run_dir" ]; then $sudo rm -rf /run/zorvane; fi
  if [ -n "$deb_installed" ]; then $sudo dpkg -P "${packages[@]}" >/dev/null || true; fi
  # Debian leaves a package's system user behind on purge; the one this test made goes.
  if [ -n "$made_user" ] && getent passwd zorvane >/dev/null; then $sudo userdel zorvane || true; fi
  if [ -n "$made_user" ] && getent group zorvane >/dev/null; then $sudo groupdel zorvane || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "test-install: FAIL: $*" >&2; exit 1; }

# Starts the installed zorvane-logd ($1: its folder) replaying the sample on a private socket
# directory, once a client is registered, and waits until it says it is published.
start_logd() {
  export VYR_IPC_DIR=$work/ipc
  rm -rf "$VYR_IPC_DIR" "$work/ready"; mkdir -m 0700 "$VYR_IPC_DIR"; mkfifo "$work/ready"
  "$1/zorvane-logd" --replay "$sample" --wait-clients 1 --ready-fd 3 3>"$work/ready" \
    2>"$work/logd.log" &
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

# systemd-analyze verify of the installed unit (it needs no running systemd): any complaint,
# an unknown key, a missing program or man page among them, fails. Outside /usr the unit is
# checked with its program's path moved under the prefix.
verify_unit() {
  local prefix=$1 unit=$1/lib/systemd/system/zorvane-logd.service
  # Debian's packages put units in /lib/systemd/system.
  [ "$prefix" != /usr ] || unit=/lib/systemd/system/zorvane-logd.service
  [ -f "$unit" ] || fail "no systemd unit at $unit"
  mkdir -p "$work/unit"
  sed "s|^ExecStart=[^ ]*/zorvane-logd|ExecStart=$prefix/bin/zorvane-logd|" "$unit" \
    > "$work/unit/zorvane-logd.service"
  (cd "$work/unit" && MANPATH=$prefix/share/man systemd-analyze verify ./zorvane-logd.service) \
    >"$work/verify.log" 2>&1 || true
  [ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify of $unit"; }
  echo "   systemd-analyze verify: no complaint"
}

# The checks against an installed prefix ($1) with its library folder ($2).
check_prefix() {
  local prefix=$1 libdir=$2 out=$work/out-${3}
  echo "== $prefix: the man pages and the systemd unit"
  for program in zorvane-logd zorvane-monitor; do
    MANPATH=$prefix/share/man man -w "$program" >/dev/null || fail "no man page of $program"
  done
  verify_unit "$prefix"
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
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYR_WERROR=ON \
      -DVYR_BUILD_TESTS=OFF -DVYR_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir_rel=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
check_prefix "$work/prefix" "$work/prefix/$libdir_rel" prefix

# The packaged service as its unit runs it (user zorvane, VYR_IPC_DIR=/run/zorvane), here
# without systemd: the unit's environment and options are read from the installed unit, and
# /run/zorvane is made as the unit's RuntimeDirectory= makes it. The service admits one more
# user, nobody, as a drop-in would list it (VYR_IPC_ALLOW_UIDS). A zorvane-monitor run as nobody
# names the service's directory and account as the unit's comments document
# (VYR_IPC_DIR and VYR_IPC_SERVICE_UIDS) and must print one entry.
check_system_service() {
  local unit=/lib/systemd/system/zorvane-logd.service zorvane_uid other_uid options dir
  zorvane_uid=$(id -u zorvane)
  other_uid=$(id -u nobody)
  dir=$(sed -n 's/^Environment=VYR_IPC_DIR=//p' "$unit")
  options=$(sed -n 's/^Environment="ZORVANE_LOGD_OPTIONS=\(.*\)"$/\1/p' "$unit")
  [ "$dir" = /run/zorvane ] || fail "the unit's VYR_IPC_DIR is '$dir', not /run/zorvane"
  echo "== the packaged service as user zorvane (uid $zorvane_uid): zorvane-logd $options"
  [ ! -e "$dir" ] || fail "$dir exists already"
  $sudo install -d -o zorvane -g zorvane -m 0711 "$dir"
  made_run_dir=1
  rm -f "$work/system-ready"; mkfifo -m 0666 "$work/system-ready"
  # shellcheck disable=SC2086 # the unit's options are words
  $sudo env -i PATH=/usr/bin:/bin VYR_IPC_DIR="$dir" VYR_IPC_ALLOW_UIDS="$other_uid" \
    setpriv --reuid zorvane --regid zorvane --init-groups \
    /usr/bin/zorvane-logd $options --ready-fd 3 3>"$work/system-ready" 2>"$work/system-logd.log" &
  system_logd_pid=$!
  local state=""
  read -r state <"$work/system-ready" || true
  [ "$state" = READY=1 ] || { cat "$work/system-logd.log" >&2; fail "the packaged zorvane-logd did not get published"; }
  [ "$(stat -c %U "$dir/"*)" = zorvane ] || fail "the service's socket is not zorvane's"

  echo "== zorvane-monitor --count 1 as user nobody (uid $other_uid)"
  # zorvane-monitor --system finds the packaged service by itself once it exists; until then
  # the client names the directory and the service's account as the unit's comments say.
  $sudo env -i PATH=/usr/bin:/bin VYR_IPC_DIR="$dir" VYR_IPC_SERVICE_UIDS="$zorvane_uid" \
    setpriv --reuid nobody --regid nogroup --clear-groups \
    timeout 30 /usr/bin/zorvane-monitor --count 1 --output record \
    >"$work/system-monitor.out" 2>"$work/system-monitor.err" ||
    { cat "$work/system-monitor.err" "$work/system-logd.log" >&2; fail "zorvane-monitor as nobody failed"; }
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
  getent passwd zorvane >/dev/null || made_user=1
  deb_installed=1
  $sudo dpkg -i "$debs"/libzorvane3_*.deb "$debs"/libzorvane-dev_*.deb "$debs"/zorvane_*.deb >/dev/null
  getent passwd zorvane >/dev/null || fail "the package made no user zorvane"
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  check_prefix /usr "/usr/lib/$multiarch" deb
  check_system_service
  $sudo dpkg -P "${packages[@]}" >/dev/null
  deb_installed=""
  # Debian keeps a package's system user on purge; the one this test made goes, while the
  # lock is held, so that another run never sees a user that is about to go.
  if [ -n "$made_user" ]; then
    $sudo userdel zorvane
    ! getent group zorvane >/dev/null || $sudo groupdel zorvane
    made_user=""
    echo "   purged; the user zorvane that the package made is removed"
  fi
  package_unlock
  for file in "/usr/lib/$multiarch/libvyr_zorvane.so.3" /usr/bin/zorvane-logd \
              /usr/include/vyr/iface/zorvane/version.h /lib/systemd/system/zorvane-logd.service; do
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

#!/usr/bin/env bash
# Installs what the build needs from Debian's packages, only where a package is missing, and
# says what it installs as it goes. Given package names, it sees to those instead (the other
# scripts use it so for what only they need).
set -euo pipefail

# clang and its runtimes: the fuzz targets (libFuzzer) and the runtime's tests under clang's
# UndefinedBehaviorSanitizer.
packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
          nlohmann-json3-dev libcli11-dev python3 clang libclang-rt-14-dev)
# zorvane-forward: libmosquitto, and a broker, its clients and openssl for its tests.
packages+=(libmosquitto-dev mosquitto mosquitto-clients openssl)
# The man pages (help2man) and the install checks (scripts/test-install.sh).
packages+=(help2man man-db pkg-config dpkg-dev systemd)
# systemd's notify protocol (libsystemd); the metrics' checkers (promtool, and the OpenMetrics
# parser of prometheus_client) and a terminal (tmux) for the tools' tests.
packages+=(libsystemd-dev prometheus python3-prometheus-client tmux)
# The API reference (the build target docs); ccache, through which scripts/build.sh compiles, so
# that a second build of the same sources (another clone, a later run) reuses the objects.
packages+=(doxygen ccache)
((${#@} == 0)) || packages=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  # shellcheck source=scripts/package-lock.sh
  . "$(dirname "$0")/package-lock.sh"
  package_lock setup
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "setup: missing: ${missing[*]}"
  echo "setup: updating the package lists"
  $sudo apt-get update -qq
  echo "setup: installing ${#missing[@]} packages and what they need"
  # One line per package as it is fetched and set up, instead of a silent minute.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" |
    sed -n -e 's/^Get:[0-9]* [^ ]* [^ ]* [^ ]* \([^ ]*\) .*/setup:   fetching \1/p' \
           -e 's/^Setting up \([^ ]*\) .*/setup:   set up \1/p'
  echo "setup: done"
fi

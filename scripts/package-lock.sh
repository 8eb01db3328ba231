# shellcheck shell=bash
# Sourced by the scripts that change this machine's installed packages, so that two runs of them
# at once (two checkouts' .ci/run) take turns: package_lock WHO waits, saying so, until no other
# run holds the machine-wide lock (an hour at most), and holds it until the script ends or calls
# package_unlock.
# dpkg itself refuses to run while another holds its lock, instead of waiting.
#
# The lock file is opened for reading only: one made by another user in the shared, sticky
# /run/lock may then be opened by every user (fs.protected_regular refuses to open such a file
# for writing, even to root).
package_lock_file=/run/lock/zorvane-packages.lock
[ -d /run/lock ] || package_lock_file=/tmp/zorvane-packages.lock
package_lock_fd=""

package_lock() {
  local who=$1
  [ -e "$package_lock_file" ] || (umask 022 && : >>"$package_lock_file") 2>/dev/null || true
  exec {package_lock_fd}<"$package_lock_file"
  if ! flock -n "$package_lock_fd"; then
    echo "$who: waiting for another run that changes the installed packages ($package_lock_file)"
    flock -w 3600 "$package_lock_fd" || { echo "$who: the lock stayed taken for an hour" >&2; exit 1; }
  fi
}

package_unlock() {
  [ -z "$package_lock_fd" ] || exec {package_lock_fd}<&-
  package_lock_fd=""
}

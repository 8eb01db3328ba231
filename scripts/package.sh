#!/usr/bin/env bash
# Builds the Debian packages into OUTDIR, then checks every one of them with lintian:
#   scripts/package.sh OUTDIR
# libzorvane3 (the shared libraries), libzorvane-dev (headers, CMake package, zorvane.pc, the
# example), zorvane (the programs, the systemd units, the users, the man pages, the settings in
# /etc/zorvane) and their -dbgsym packages. The tree is copied to a temporary folder and built
# there with dpkg-buildpackage (debian/rules), so that nothing is written anywhere else than
# OUTDIR; it fails when lintian reports an error. JOBS (default: all cores) is the build's parallelism.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: scripts/package.sh OUTDIR" >&2; exit 1; }
cd "$(dirname "$0")/.."
root=$PWD
mkdir -p "$1"
out=$(cd "$1" && pwd)

# debhelper, lintian and what debian/control names as the build's dependencies.
scripts/setup.sh debhelper dpkg-dev lintian cmake ninja-build g++ pkg-config help2man \
  libcli11-dev nlohmann-json3-dev libmosquitto-dev libsystemd-dev

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
project_version=$(sed -n 's/^project(zorvane VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ "$version" = "$project_version" ] ||
  { echo "package: debian/changelog says $version, CMakeLists.txt $project_version" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The files of the tree as git sees them (tracked and new, not the ignored build folders).
src=$work/zorvane-$version
mkdir "$src"
git ls-files -z --cached --others --exclude-standard |
  xargs -0 -I{} sh -c '[ ! -e "$1" ] || printf "%s\0" "$1"' _ {} |
  tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -

echo "== package: dpkg-buildpackage in $src"
# A compiler launcher of the caller's environment (ccache, which writes to its own cache) is
# not taken into the package build.
unset CMAKE_CXX_COMPILER_LAUNCHER
export DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}"
(cd "$src" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 ||
  { tail -n 25 "$work/build.log" >&2; echo "package: dpkg-buildpackage failed" >&2; exit 1; }
debs=("$work"/*.deb)
cp "${debs[@]}" "$out"/

echo "== package: lintian"
failed=0
for deb in "${debs[@]}"; do
  name=$(basename "$deb")
  status=0
  report=$(lintian "$out/$name" 2>&1) || status=$?
  # lintian's note that it runs as root says nothing of the package: left out.
  report=$(grep -v '^running with root privileges is not recommended!$' <<<"$report" || true)
  [ -z "$report" ] || printf '%s\n' "$report"
  [ "$status" -eq 0 ] || failed=1
  errors=$(grep -c '^E: ' <<<"$report" || true)
  warnings=$(grep -c '^W: ' <<<"$report" || true)
  echo "   $name: $errors errors, $warnings warnings"
  [ "$errors" -eq 0 ] || failed=1
done
[ "$failed" -eq 0 ] || { echo "package: lintian found errors" >&2; exit 1; }
echo "== package: ${#debs[@]} packages in $out"

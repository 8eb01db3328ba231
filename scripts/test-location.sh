#!/usr/bin/env bash
# Checks that the tests pass wherever the checkout is: the tree is cloned into a directory that
# other users cannot enter (mode 0700, made by mktemp -d, as a home directory is on Debian), and
# scripts/test.sh runs there, building into a fresh folder of the clone; as root this runs the
# tests of processes of other users, which cannot reach that build. The clone holds what is
# committed and, on top of it, what this checkout changed and added without committing. The
# clone's build goes through ccache as every build of scripts/build.sh does, so that it reuses
# what the checkout's own build compiled. The clone is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

fail() { echo "test-location: FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ "$(stat -c %a "$work")" = 700 ] || fail "mktemp -d made $work with mode $(stat -c %a "$work"), not 0700"
clone=$work/checkout

echo "== clone of $root in $work (mode 0700)"
git clone --quiet --no-hardlinks "$root" "$clone"
git -C "$clone" checkout --quiet --detach "$(git rev-parse HEAD)"
# What is not committed yet: changes to tracked files, then files that are not ignored.
changes=$work/changes.patch
git diff --binary HEAD >"$changes"
[ ! -s "$changes" ] || git -C "$clone" apply --binary "$changes"
git ls-files -z --others --exclude-standard | xargs -0 -r cp -a --parents -t "$clone"

(cd "$clone" && BUILD_DIR=build scripts/test.sh)
echo "== tests passed from a checkout in a private directory"

#!/usr/bin/env bash
# Runs the peer comparison (bench/peers.tcl) on a fresh build and draws its
# chart into doc/peers.png. Installs the Debian packages it needs beyond the
# build's (the sqlite3 Tcl package, gnuplot, zip) when they are missing and
# we are root. Extra arguments go to bench/peers.tcl (e.g. a file count).
set -euo pipefail
cd "$(dirname "$0")/.."
need=(libsqlite3-tcl gnuplot-nox zip tar)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "missing Debian packages (install them as root): ${missing[*]}" >&2
    exit 1
  fi
fi
tools/deps.sh
tools/build.sh
exec tclsh bench/peers.tcl "${BUILD_DIR:-build}" "$@" -png doc/peers.png

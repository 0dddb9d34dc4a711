#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and any named as
# arguments, when they are missing and we are root; otherwise names what is
# missing.
set -euo pipefail
need=(cmake g++ make tcl tcl-dev tcl-vfs tcllib libgtest-dev zip clang libclang-rt-14-dev zlib1g-dev libzstd-dev libcurl4-openssl-dev lighttpd python3 "$@")
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "missing Debian packages (install them as root): ${missing[*]}" >&2
  exit 1
fi

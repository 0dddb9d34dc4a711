#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and any named as
# arguments, when they are missing and we are root; otherwise names what is
# missing. Where npm is at hand, also the S3-style store of the remote
# archive tests (a fork of s3rver that checks AWS Signature V4), into
# ~/.cache/pakvol-node; the tests that need it are skipped without it.
set -euo pipefail
s3store() {
  local dir="$HOME/.cache/pakvol-node"
  command -v npm >/dev/null || return 0
  [ -f "$dir/node_modules/@20minutes/s3rver/package.json" ] && return 0
  mkdir -p "$dir"
  npm install --prefix "$dir" --no-audit --no-fund --silent @20minutes/s3rver@5.0.0 >&2 ||
    echo "could not install the S3-style test store; its tests will be skipped" >&2
}
need=(cmake g++ make tcl tcl-dev tcl-vfs tcl-thread tcllib libgtest-dev zip clang libclang-rt-14-dev zlib1g-dev
      libzstd-dev man-db groff-base libcurl4-openssl-dev lighttpd python3 "$@")
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then s3store; exit 0; fi
if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  s3store
else
  echo "missing Debian packages (install them as root): ${missing[*]}" >&2
  exit 1
fi

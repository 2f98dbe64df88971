#!/usr/bin/env bash
# Installs the reference tools the benchmarks compare against (bench/).
# Kept apart from setup.sh: the test suite needs none of them, and nginx is
# a server package.
set -euo pipefail
packages=(hyperfine nginx nghttp2-client curl)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && { echo "setup-bench: all benchmark tools are installed"; exit 0; }
echo "setup-bench: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup-bench: done"

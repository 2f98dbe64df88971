#!/usr/bin/env bash
# Checks that release programs are self-contained: the only shared libraries
# they need are the C library's own, and no symbol needs a glibc newer than
# 2.34 (Debian 12, Ubuntu 22.04, RHEL 9 and Fedora all run them).
set -euo pipefail

allowed='^(libc\.so\.6|libm\.so\.6|libgcc_s\.so\.1|ld-linux-x86-64\.so\.2)$'
max_glibc=2.34
status=0
for bin in "$@"; do
  while read -r lib; do
    if ! [[ $lib =~ $allowed ]]; then
      echo "check-binaries: $bin needs shared library $lib" >&2
      status=1
    fi
  done < <(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  newest=$(readelf -W --dyn-syms -V "$bin" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)
  if [ -n "$newest" ] && [ "$(printf '%s\n%s\n' "$newest" "$max_glibc" | sort -V | tail -n 1)" != "$max_glibc" ]; then
    echo "check-binaries: $bin needs GLIBC_$newest (at most $max_glibc allowed):" >&2
    readelf -W --dyn-syms "$bin" | grep -E "GLIBC_$newest" | awk '{print "  " $8}' >&2
    status=1
  fi
  [ $status -eq 0 ] && echo "check-binaries: $bin is self-contained (newest glibc symbol: GLIBC_${newest:-none})"
done
exit $status

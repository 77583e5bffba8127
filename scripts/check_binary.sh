#!/usr/bin/env bash
# Checks each binary given: built with the usual hardening (position
# independent, full RELRO, stack protector, fortified calls) and linked
# against nothing but the C and C++ runtime, and the libraries a program
# other than seatwatch is known to use.
set -euo pipefail
shopt -s extglob
fail() { echo "$1: $2" >&2; exit 1; }
# Each command's output is taken whole before grep reads it: grep -q stops at
# the first match, and under pipefail a writer cut short would fail the check.
for bin in "$@"; do
  grep -q 'Type:.*DYN' <<<"$(readelf -h "$bin")" || fail "$bin" "not a position-independent executable"
  grep -q GNU_RELRO <<<"$(readelf -l "$bin")" || fail "$bin" "no RELRO segment"
  grep -Eq 'BIND_NOW|FLAGS.*NOW' <<<"$(readelf -d "$bin")" || fail "$bin" "RELRO is not full (no BIND_NOW)"
  syms=$(readelf --dyn-syms -W "$bin")
  grep -q '__stack_chk_fail' <<<"$syms" || fail "$bin" "no stack protector"
  # glibc's fortified entry points: the __*_chk calls, and open's own.
  grep -Eq '_chk@|__open(at)?(64)?_2@' <<<"$syms" || fail "$bin" "no fortified calls"
  needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  extra=
  case "${bin##*/}" in
    seatwatch-metrics) extra='libnettle.so.*|libz.so.*' ;;
    check_seatwatch-exporter) extra='libcurl-gnutls.so.*' ;;
    seatwatch-exporter) extra='libnettle.so.*|libmicrohttpd.so.*|libyaml-cpp.so.*|libre2.so.*|libz.so.*|libgnutls.so.*|libcrypt.so.*' ;;
  esac
  for lib in $needed; do
    case "$lib" in
      libc.so.*|libm.so.*|libstdc++.so.*|libgcc_s.so.*|ld-linux*) ;;
      *) [[ -n "$extra" && "$lib" == @($extra) ]] ||
        fail "$bin" "links $lib; only the C and C++ runtime${extra:+ and $extra} are allowed" ;;
    esac
  done
  echo "$bin: PIE, full RELRO, stack protector, fortified calls; needs $needed"
done

#!/usr/bin/env bash
# Checks that a binary was built with the usual hardening: position
# independent, full RELRO, stack protector and fortified calls.
set -euo pipefail
bin=$1
fail() { echo "$bin: $1" >&2; exit 1; }
readelf -h "$bin" | grep -q 'Type:.*DYN' || fail "not a position-independent executable"
readelf -l "$bin" | grep -q GNU_RELRO || fail "no RELRO segment"
readelf -d "$bin" | grep -Eq 'BIND_NOW|FLAGS.*NOW' || fail "RELRO is not full (no BIND_NOW)"
syms=$(readelf --dyn-syms -W "$bin")
grep -q '__stack_chk_fail' <<<"$syms" || fail "no stack protector"
grep -q '_chk@' <<<"$syms" || fail "no fortified calls"
echo "$bin: PIE, full RELRO, stack protector, fortified calls"

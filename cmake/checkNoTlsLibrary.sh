#!/bin/sh
# Fails when the given executable links libssl or libcrypto instead of loading them at run time.
set -eu
deps=$(ldd "$1")
if printf '%s\n' "$deps" | grep -E 'lib(ssl|crypto)\.so'; then
  echo "$1 links the TLS library" >&2
  exit 1
fi
echo "$1: no TLS library linked"

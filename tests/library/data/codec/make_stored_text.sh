#!/bin/sh
# Makes a stored credential text without any of the library's code: the MD5 chains with
# coreutils' md5sum, the cipher with the openssl command, the Base64 with coreutils' base64.
#
# usage: make_stored_text.sh KEY_ADDEND IV_ADDEND SELECTOR KEY_START IV_START PLAIN_HEX [LENGTH] [nopad]
#   SELECTOR, KEY_START, IV_START  header words (decimal or 0x hex)
#   PLAIN_HEX                      the whole plaintext, credential and its extra last byte, in hex
#   LENGTH                         the cipher length word to write instead of the real one ("-": real)
#   nopad                          encrypt without PKCS#7 padding (PLAIN_HEX a multiple of 16 bytes)
# Prints the stored text on one line.
set -euf

key_addend=$1 iv_addend=$2 selector=$3 key_start=$4 iv_start=$5 plain_hex=$6
length=${7:--}
pad=${8:-}

# Hex text to bytes on standard output (POSIX printf has octal escapes only).
unhex() {
  escapes=
  for byte in $(printf %s "$1" | sed 's/../& /g'); do
    escapes="$escapes$(printf '\\%03o' "0x$byte")"
  done
  printf "$escapes"
}

# MD5 chain: the decimal text of START hashed COUNT times (at least once), each time the
# 32 lower-case digits of the previous digest.
chain() {
  text=$(printf %u "$1")
  count=$2
  [ "$count" -ge 1 ] || count=1
  while [ "$count" -gt 0 ]; do
    text=$(printf %s "$text" | md5sum | cut -c1-32)
    count=$((count - 1))
  done
  printf %s "$text"
}

key=$(chain "$key_start" $(( (selector & 15) + key_addend )))
iv=$(chain "$iv_start" $(( ((selector >> 4) & 15) + iv_addend )))

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$pad" = nopad ]; then
  unhex "$plain_hex" | openssl enc -aes-128-cbc -K "$key" -iv "$iv" -nopad >"$work/cipher"
else
  unhex "$plain_hex" | openssl enc -aes-128-cbc -K "$key" -iv "$iv" >"$work/cipher"
fi
[ "$length" != - ] || length=$(wc -c <"$work/cipher")

{
  unhex "$(printf %08x%08x%08x%08x "$(( selector ))" "$(( key_start ))" "$(( iv_start ))" "$(( length & 0xFFFFFFFF ))")"
  cat "$work/cipher"
} | base64 -w0
echo

#!/usr/bin/env bash
# Builds an empty database from SQL scripts with the embedded engine (no server).
#   make_database.sh OUTPUT.FDB ROOTDIR SCRIPT...
# ROOTDIR becomes a private FIREBIRD root (config, messages, character sets, lock files).
set -euo pipefail
out=$1 root=$2
shift 2
fbroot=${FB_PACKAGE_ROOT:-/usr/lib/x86_64-linux-gnu/firebird/3.0}
fbconf=${FB_PACKAGE_CONF:-/etc/firebird/3.0}

mkdir -p "$root/lock" "$root/tmp" "$root/intl"
cat > "$root/firebird.conf" <<CONF
TempDirectories = $root/tmp
UdfAccess = None
CONF
: > "$root/databases.conf"
cp -f "$fbconf/plugins.conf" "$root/plugins.conf"
ln -sf "$fbroot/firebird.msg" "$root/firebird.msg"
cp -f "$fbroot/intl/libfbintl.so" "$root/intl/libfbintl.so"
cp -f "$fbconf/fbintl.conf" "$root/intl/fbintl.conf"

tmp="$out.tmp"
rm -f "$tmp"
{
  echo "SET SQL DIALECT 3;"
  echo "CREATE DATABASE '$tmp' USER 'SYSDBA' PAGE_SIZE 8192 DEFAULT CHARACTER SET ISO8859_1;"
  for script in "$@"; do echo "INPUT '$script';"; done
  echo "COMMIT;"
} | FIREBIRD="$root" FIREBIRD_LOCK="$root/lock" FIREBIRD_TMP="$root/tmp" \
      isql-fb -q -bail -user SYSDBA
mv -f "$tmp" "$out"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prepares this Debian machine to run the Windows test programs under Wine:
#   - 64-bit Wine (wine64) and 32-bit Wine (wine32 from the i386 architecture);
#   - qemu-user from the backports suite, whose qemu-i386 runs the 32-bit Wine
#     loader on a kernel that cannot run 32-bit programs itself (the qemu of
#     the stable release fails there with "failed to map the shared user data");
#   - a binfmt_misc entry that hands i386 ELF programs to /usr/bin/qemu-i386;
#   - a Wine prefix under build/wine-prefix.
# Safe to run again: every step checks first and does only what is missing.
# Run as root (or with sudo available).
#
#   scripts/setup-wine.sh
#
# Afterwards run programs with
#   WINEPREFIX=build/wine-prefix WINEDEBUG=-all /usr/lib/wine/wine   prog32.exe
#   WINEPREFIX=build/wine-prefix WINEDEBUG=-all /usr/lib/wine/wine64 prog64.exe
# (Debian installs the two loaders there; /usr/bin/wine starts the 32-bit one,
# which hands 64-bit programs on to the 64-bit one.)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/packages.sh
. "$root/scripts/lib/packages.sh"

sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
apt_opts=(-q -o DPkg::Lock::Timeout=900)

codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
backports="${codename}-backports"
qemu_i386=/usr/bin/qemu-i386
binfmt=/proc/sys/fs/binfmt_misc
wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX="${WINEPREFIX:-$root/build/wine-prefix}"

log() { printf 'setup-wine: %s\n' "$*"; }

# Prints "URI KEYRING" of the Debian archive source that serves $codename, read
# from the machine's own apt configuration, so that backports come from the
# same mirror as everything else.
debian_source() {
  local f uri="" suites="" keyring="" line key value
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    # deb822 stanzas are separated by blank lines; the sentinel ends the last one.
    while IFS= read -r line || [ -n "$line" ]; do
      [[ "$line" =~ ^[[:space:]]*# ]] && continue
      if [ -z "${line//[[:space:]]/}" ]; then
        if [ -n "$uri" ] && [[ " $suites " == *" $codename "* ]]; then
          echo "$uri ${keyring:-/usr/share/keyrings/debian-archive-keyring.gpg}"
          return 0
        fi
        uri="" suites="" keyring=""
        continue
      fi
      key="${line%%:*}"
      value="$(echo "${line#*:}" | xargs)"
      case "$key" in
        URIs) uri="${value%% *}" ;;
        Suites) suites="$value" ;;
        Signed-By) keyring="$value" ;;
      esac
    done < <(cat "$f"; printf '\n')
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    # deb [options] URI suite components...
    uri="$(sed -E 's/#.*//; s/\[[^]]*\]//' "$f" |
      awk -v s="$codename" '$1 == "deb" && $3 == s { print $2; exit }')"
    if [ -n "$uri" ]; then
      echo "$uri /usr/share/keyrings/debian-archive-keyring.gpg"
      return 0
    fi
  done
  return 1
}

apt_changed=0

# 1. The i386 architecture, for wine32.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  log "adding the i386 architecture"
  $sudo dpkg --add-architecture i386
  apt_changed=1
fi

# 2. The backports suite, on the machine's own Debian mirror.
if ! grep -Rqs -- "$backports" /etc/apt/sources.list /etc/apt/sources.list.d/; then
  read -r uri keyring < <(debian_source) || {
    echo "setup-wine: no Debian source for $codename found in the apt configuration" >&2
    exit 1
  }
  log "adding $backports from $uri"
  printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
    "$uri" "$backports" "$keyring" |
    $sudo tee "/etc/apt/sources.list.d/${backports}.sources" >/dev/null
  apt_changed=1
fi

if [ "$apt_changed" -eq 1 ]; then
  $sudo apt-get "${apt_opts[@]}" update
  export ZEL_APT_UPDATED=1
fi

# ensure_packages with patience for another apt run that holds the lock.
ensure_packages_waiting() {
  local tries=0
  until ensure_packages "$@"; do
    tries=$((tries + 1))
    [ "$tries" -ge 30 ] && return 1
    log "apt is busy, retrying in 20 s"
    sleep 20
  done
}

# 3. qemu-user 8 or newer from backports.
qemu_version="$(dpkg-query -W -f='${Version}' qemu-user 2>/dev/null || true)"
if [ -z "$qemu_version" ] || dpkg --compare-versions "$qemu_version" lt 1:8; then
  log "installing qemu-user from $backports"
  [ -n "${ZEL_APT_UPDATED:-}" ] || { $sudo apt-get "${apt_opts[@]}" update; export ZEL_APT_UPDATED=1; }
  DEBIAN_FRONTEND=noninteractive $sudo apt-get "${apt_opts[@]}" install -y --no-install-recommends \
    -t "$backports" qemu-user
fi

# 4. Wine, 64 and 32 bits.
ensure_packages_waiting wine wine64 wine32:i386

# 5. i386 ELF programs go to qemu-i386. The magic and mask are qemu's standard
# ones for i386 (ELF class 32, little-endian, machine 3, executable or shared).
if [ ! -e "$binfmt/register" ]; then
  log "mounting binfmt_misc"
  $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
fi
entry="$binfmt/qemu-i386"
if [ -e "$entry" ] && ! grep -qx "interpreter $qemu_i386" "$entry"; then
  log "replacing the qemu-i386 binfmt entry that points elsewhere"
  echo -1 | $sudo tee "$entry" >/dev/null
fi
if [ ! -e "$entry" ]; then
  log "registering i386 ELF with $qemu_i386"
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  echo ":qemu-i386:M::${magic}:${mask}:${qemu_i386}:" | $sudo tee "$binfmt/register" >/dev/null
fi
grep -qx enabled "$entry" || echo 1 | $sudo tee "$entry" >/dev/null

# 6. The Wine prefix. No display and no Mono or Gecko installers.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  log "creating the Wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  "$wine64" wineboot --init >/dev/null 2>&1 || true
  "$wineserver" -w || true
  [ -f "$WINEPREFIX/system.reg" ] || { echo "setup-wine: wineboot did not create the prefix" >&2; exit 1; }
fi

log "ready: $(qemu-i386 --version | head -n 1); $("$wine64" --version)"

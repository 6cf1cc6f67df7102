# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts in scripts/: installs Debian packages that are missing.
#   ensure_packages pkg [pkg ...]
# Runs apt-get only when a package is not installed yet, and `apt-get update` at most once.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  if [ -z "${ZEL_APT_UPDATED:-}" ]; then
    $sudo apt-get -o DPkg::Lock::Timeout=900 update -q
    export ZEL_APT_UPDATED=1
  fi
  # Another apt or dpkg at work (a second stage, an unattended upgrade) is waited for, not failed on.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
}

#!/usr/bin/env bash
# apt_install.sh PACKAGE... - install the Debian packages that are missing, for the
# system tests that need a real program (xvfb, colmap). Several tests may call it at
# once: they take turns on a lock, and apt-get waits for dpkg's own lock too. The
# package lists are refreshed only when a first try fails. Exit status 0 when every
# package is installed afterwards.
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo -n"
apt_get() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 -y -qq \
    --no-install-recommends "$@" >/dev/null 2>&1
}
(
  flock 9
  echo "apt_install: installing ${missing[*]}" >&2
  apt_get install "${missing[@]}" || { apt_get update && apt_get install "${missing[@]}"; }
) 9>/tmp/keysift-apt.lock

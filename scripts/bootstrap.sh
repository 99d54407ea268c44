#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine: the Debian
# packages of every component and the pinned npm packages of the lockfile.
# Idempotent: on a ready machine it checks and returns within seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git clang clang-format lld llvm
  libclang-rt-14-dev
  python3-dev python3-pytest python3-numpy python3-setuptools python3-venv python3-networkx
  python3-pip python3-wheel python3-gi gir1.2-glib-2.0
  nlohmann-json3-dev libboost1.81-dev
  libcurl4-openssl-dev libssl-dev openssl
  libre2-dev libonig-dev libicu-dev libutf8proc-dev
  libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-bin
  chromium
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine
  nodejs
)

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
command -v npm >/dev/null || missing+=(npm)

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages pinned by a package-lock.json (the sources at the root, the
# multi-agent benchmark's peer in bench/multi); install scripts never run.
npm_ci_in() {
  local dir=$1 stamp=$1/node_modules/.lock-stamp
  [ -f "$dir/package-lock.json" ] || return 0
  if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    echo "bootstrap: npm ci in $dir"
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    cp "$dir/package-lock.json" "$stamp"
  fi
}
npm_ci_in .
npm_ci_in bench/multi

# Further fetched sources (each checks its own pinned hash and is a no-op when ready).
for fetch in scripts/fetch-*.sh; do
  [ -e "$fetch" ] && bash "$fetch"
done
echo "bootstrap: ready"

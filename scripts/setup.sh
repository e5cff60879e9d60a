#!/usr/bin/env bash
# Prepares a Debian 12 machine to build and test K-Velisto.
# Idempotent: a second run only checks what is there.
# - installs the build and test packages from the system's own apt sources
# - fetches JUCE 8 as Debian 13's source package through a private apt configuration
#   (the system's sources are left untouched) into third_party/juce (git-ignored)
# - applies our own small JUCE patches from scripts/juce-patches/
# - installs the browser-test tools from npm (tests/web, with its lock file)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JUCE_VERSION="8.0.6+ds-2"
JUCE_UPSTREAM="8.0.6"
THIRD="$ROOT/third_party"
JUCE_DIR="$THIRD/juce"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

log() { printf '[setup] %s\n' "$*"; }
die() { printf '[setup] error: %s\n' "$*" >&2; exit 1; }

PACKAGES=(
  build-essential g++ clang cmake ninja-build ccache pkg-config git dpkg-dev
  libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxcomposite-dev libxext-dev libxtst-dev
  libasound2-dev libfreetype-dev libfontconfig1-dev libcurl4-openssl-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev zlib1g-dev libpng-dev libjpeg-dev
  googletest libgtest-dev libgmock-dev
  xvfb xauth openbox
  # the page's serif on Linux: Liberation Serif has Times New Roman's metrics
  fonts-liberation2
  libclang-rt-14-dev
  python3 python3-pil
  locales
  chromium nodejs npm
  # STK's Twang string: the benchmark's peer
  libstk-dev
  # Carla's engine (../shared/tools/carla, when present): a host not built on JUCE, in CI
  libpulse0 libsndfile1 libgl1
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# nodejs may come from another source on some machines: node + npm on PATH is enough
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=(); for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || tmp+=("$p"); done; missing=("${tmp[@]+"${tmp[@]}"}")
fi
if [ "${#missing[@]}" -gt 0 ]; then
  log "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A German locale lets the tests prove that every text we write is locale-independent.
if ! locale -a 2>/dev/null | grep -qi '^de_DE.utf8$'; then
  log "generating de_DE.UTF-8"
  $SUDO sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen || true
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi

# ---------------------------------------------------------------- JUCE 8
archive_uri() {
  # The Debian archive this machine already uses (never a host written into the repo).
  local uri=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk '/^URIs:/{print $2}' /etc/apt/sources.list.d/debian.sources | grep -v -- '-security' | head -n1)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb"{for(i=2;i<=NF;i++) if ($i ~ /^(https?|file):/) {print $i; exit}}' /etc/apt/sources.list | grep -v -- '-security' | head -n1)
  fi
  [ -n "$uri" ] || die "no Debian archive found in this machine's apt sources"
  echo "$uri"
}

stamp="$JUCE_DIR/.kvelisto-juce-version"
patch_hash=$( { cat "$ROOT"/scripts/juce-patches/*.patch 2>/dev/null || true; } | sha256sum | cut -c1-16)
want="$JUCE_VERSION patches:$patch_hash"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  log "fetching JUCE $JUCE_VERSION (Debian 13 source package)"
  uri=$(archive_uri)
  apt_dir="$THIRD/.apt"
  rm -rf "$apt_dir"; mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,etc/sources.list.d,etc/preferences.d}
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri trixie main" > "$apt_dir/etc/sources.list"
  APT_OPTS=(
    -o "Dir::Etc::SourceList=$apt_dir/etc/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/etc/sources.list.d"
    -o "Dir::Etc::PreferencesParts=$apt_dir/etc/preferences.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "Debug::NoLocking=1"
  )
  apt-get "${APT_OPTS[@]}" update -qq || die "could not read Debian 13's source index from $uri"
  work="$THIRD/.juce-src"
  rm -rf "$work"; mkdir -p "$work"
  ( cd "$work" && apt-get "${APT_OPTS[@]}" source -qq "juce=$JUCE_VERSION" ) \
    || die "could not fetch the source package juce=$JUCE_VERSION (is it still in Debian 13?)"
  src=$(find "$work" -maxdepth 1 -type d -name "juce-$JUCE_UPSTREAM*" | head -n1)
  [ -n "$src" ] && [ -f "$src/CMakeLists.txt" ] || die "unpacked JUCE source not found"
  for p in "$ROOT"/scripts/juce-patches/*.patch; do
    [ -e "$p" ] || continue
    log "applying $(basename "$p")"
    patch -d "$src" -p1 --forward --quiet < "$p" || die "patch $(basename "$p") does not apply"
  done
  rm -rf "$JUCE_DIR"; mv "$src" "$JUCE_DIR"; rm -rf "$work" "$apt_dir"
  echo "$want" > "$stamp"
fi
log "JUCE: $JUCE_DIR ($(cat "$stamp"))"

# ---------------------------------------------------------------- browser-test tools
if [ -f "$ROOT/tests/web/package-lock.json" ]; then
  if [ ! -d "$ROOT/tests/web/node_modules/playwright-core" ] || [ ! -d "$ROOT/tests/web/node_modules/axe-core" ]; then
    log "installing browser-test tools (npm ci)"
    ( cd "$ROOT/tests/web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent )
  fi
fi
log "ready"

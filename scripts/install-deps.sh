#!/usr/bin/env bash
# Installs every Debian package the build and the tests need; skips what is already installed.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache lld pkg-config clang-format
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries of the product
  libssl-dev libcurl4-openssl-dev libyaml-cpp-dev nlohmann-json3-dev libpugixml-dev
  libfmt-dev libexpected-dev libzip-dev libsmbclient-dev libisal-dev
  # the media-type table the ransomware guard reads its registered extensions from
  media-types
  # the desktop build: tray icon (GTK 3 application indicator), toasts, the window's web view
  libayatana-appindicator3-dev libnotify-dev libwebkit2gtk-4.1-dev
  # a desktop session for its tests: virtual display, session bus, notification daemon, and the
  # tools that act as the user (keys, clipboard)
  xvfb dbus dunst xdotool xclip
  # in-process test servers
  libcpp-httplib-dev
  # test servers started as plain processes by CTest fixtures (SMB, WebDAV)
  samba apache2 apache2-utils nginx libnginx-mod-http-dav-ext rclone openssl
  # tools the tests run (python3: a second ZIP reader)
  coreutils python3
  # independent ZIP readers and writer for archive tests and benchmarks
  zip unzip
  # the real S3 peer (OpenStack Swift's S3 layer with memcached), started by a CTest fixture
  swift-proxy swift-account swift-container swift-object memcached curl
  # the Windows build: MinGW-w64 with posix threads, zlib for it, nasm for ISA-L, dpkg-dev to
  # fetch the other libraries' Debian sources (scripts/windows-deps.sh), wine to run its tests
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev nasm dpkg-dev
  wine wine64
  # the web page's browser tests: Debian's Chromium (nothing downloads a browser), its Chinese
  # locale (time inputs follow it: 24-hour "20:30", not "08:30 PM") and a font with Chinese glyphs
  # (without one every Chinese character renders as an empty box)
  chromium chromium-l10n fonts-wqy-microhei
)

# Node.js and npm build the web page. Only when the commands are missing: a machine may carry a
# Node.js of its own whose package holds npm and conflicts with Debian's npm package.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

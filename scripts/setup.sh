#!/usr/bin/env bash
# Set up a fresh Debian machine: install the build and test dependencies,
# build the module and the converter, install the Python package for this
# user, and convert the bundled sample letter.
#   scripts/setup.sh               install, build, pip install, convert samples/letter.vw3
#   scripts/setup.sh --build-only  install and build only
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config      # build
  bash-completion                       # where the completion is installed
  clang libclang-rt-14-dev              # sanitizer and fuzzing builds
  libgtest-dev libgmock-dev             # tests
  libbenchmark-dev                      # benchmarks
  valgrind unrtf chromium python3       # memcheck, RTF read-back, browser test
  time                                  # peak memory figures of the benchmarks
  libncurses-dev tmux                   # the viewer (ncursesw) and its terminal tests
  libzip-dev zlib1g-dev fonts-dejavu-core  # ODT, DOCX and PDF output
  libfontconfig-dev libharfbuzz-dev libdeflate-dev  # the PDF's fonts, their subsets, its compression
  icc-profiles-free                     # the sRGB profile of PDF/A
  cmark pandoc libreoffice-writer-nogui poppler-utils libxml2-utils unzip  # their checkers
  libxml2-dev libqpdf-dev libcmark-dev  # the same checks as libraries, in the tests and the fuzz target
  qpdf                                  # the structural check of PDF/A (qpdf --json)
  libmagic-dev file                     # identification; file(1) for its magic fragment
  shared-mime-info xdg-utils            # the desktop file type definition
  python3-dev pybind11-dev python3-pybind11 # the Python package
  python3-pytest python3-pip python3-setuptools python3-wheel python3-venv
  python3-dask python3-distributed      # the cluster recipe, python/examples/dask_report.py
  libmicrohttpd-dev nettle-dev nodejs   # vw3serve, the HTTP server (its upload hash), and its browser test
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake --preset default >/dev/null
cmake --build --preset default
# The browser test's driver for Debian's chromium, from the lock file.
if command -v npm >/dev/null; then
  (cd tests/server/browser && npm ci --no-audit --no-fund --silent)
else
  echo "setup: npm not found; the vw3serve browser test will be skipped" >&2
fi

if [ "${1:-}" != "--build-only" ]; then
  # The system interpreter, for this user (~/.local): Debian marks its
  # site-packages as the package manager's, hence the flag.
  /usr/bin/python3 -m pip install --quiet --user --no-build-isolation --no-index \
    --break-system-packages ./python
  build/default/host/vw3conv samples/letter.vw3
fi

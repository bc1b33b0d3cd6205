#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the examples need.
# Idempotent: does nothing (and prints nothing) when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-numpy python3-msgpack
  libasio-dev
  # The client module's WebSocket stream (header-only, on standalone asio).
  libwebsocketpp-dev
  # The client module's HTTP control requests.
  libcpp-httplib-dev
  pybind11-dev pybind11-json-dev python3-dev
  libminizip-dev zlib1g-dev libcurl4-openssl-dev
  libkissfft-dev
  libeigen3-dev
  # Python post-processing workers: ZeroMQ on both sides, MessagePack in Python.
  libzmq3-dev cppzmq-dev python3-zmq
  # Keyed hashes (HMAC-SHA256) with which a worker proves it is the pool's own.
  libsodium-dev
  # Numeric references of tests and benchmarks only; nothing links against it.
  python3-opencv
  libjpeg62-turbo-dev python3-pil
  # The zoo tests make a self-signed certificate with the openssl program.
  openssl
  # scripts/fuzz.sh: libFuzzer targets of the task protocol (not part of the tests).
  clang-16 libfuzzer-16-dev libclang-rt-16-dev
  # The HTTP/WebSocket task server, and its tests: a WebSocket client in
  # Python and a headless browser page.
  librestinio-dev libhttp-parser-dev python3-websockets chromium curl
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

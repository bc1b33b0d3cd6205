#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the examples need.
# Idempotent: does nothing (and prints nothing) when everything is present,
# without calling apt at all. When another package manager holds apt's or
# dpkg's lock, waits for it up to KZ_APT_LOCK_WAIT_S seconds (default 300).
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
  # jpegtran recodes the image tests' JPEGs with arithmetic coding, restarts and scan scripts;
  # cjpeg codes their arithmetic-coded pictures.
  libjpeg-turbo-progs
  # The zoo tests make a self-signed certificate with the openssl program.
  openssl
  # scripts/fuzz.sh: libFuzzer targets of the task protocol (not part of the tests).
  clang-16 libfuzzer-16-dev libclang-rt-16-dev
  # The HTTP/WebSocket task server, and its tests: a WebSocket client in
  # Python and a headless browser page.
  librestinio-dev libhttp-parser-dev python3-websockets chromium curl
)

# One query for all: this runs before every build.
declare -A installed=()
while IFS=$'\t' read -r name state; do
  if [ "$state" = "install ok installed" ]; then
    installed["$name"]=1
  fi
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for pkg in "${packages[@]}"; do
  if [ -z "${installed[$pkg]:-}" ]; then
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
lock_wait_s="${KZ_APT_LOCK_WAIT_S:-300}"
lock_deadline=$((SECONDS + lock_wait_s))
apt_log="$(mktemp -t kz-apt-XXXXXX)"
trap 'rm -f "$apt_log"' EXIT

# Seconds left of the wait for the locks, 0 once it is over.
lock_wait_left() {
  local left=$((lock_deadline - SECONDS))
  echo $((left > 0 ? left : 0))
}

# The lock of apt or dpkg that another process holds, with that process;
# nothing when none is held. apt and dpkg take them with fcntl, which
# /proc/locks lists by inode.
apt_lock_held() {
  local file inode pid
  for file in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock; do
    inode="$(stat -c %i "$file" 2>/dev/null)" || continue
    pid="$(awk -v inode="$inode" '$2 != "->" { n = split($6, id, ":"); if (id[n] == inode) { print $5; exit } }' \
      /proc/locks 2>/dev/null || true)"
    if [ -n "$pid" ]; then
      echo "$file (process $pid $(cat "/proc/$pid/comm" 2>/dev/null || true))"
      return
    fi
  done
}

# apt_get <arguments>: apt-get once no other package manager holds a lock,
# waiting up to the limit. apt-get would give up at once on the package
# lists' and the archives' locks; for a lock taken between the look and the
# start it waits for dpkg's locks itself and is run again for the others.
apt_get() {
  local holder status announced=""
  while :; do
    holder="$(apt_lock_held)"
    if [ -z "$holder" ]; then
      status=0
      LC_ALL=C "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout="$(lock_wait_left)" "$@" 2>&1 |
        tee "$apt_log" || status=$?
      if [ "$status" -eq 0 ] || ! grep -qE "^E: (Could not get lock|Unable to (lock|acquire))" "$apt_log"; then
        return "$status"
      fi
      holder="a lock of apt or dpkg"
    fi
    if [ "$(lock_wait_left)" -eq 0 ]; then
      echo "Another package manager still holds $holder after ${lock_wait_s} s;" \
           "run this again once it has finished (or set KZ_APT_LOCK_WAIT_S to wait longer)." >&2
      return 1
    fi
    if [ -z "$announced" ]; then
      echo "Another package manager holds $holder; waiting for it (up to ${lock_wait_s} s)..." >&2
      announced=1
    fi
    sleep 2
  done
}

apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"

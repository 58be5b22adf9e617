# The pieces every script of scripts/ shares; sourced, never run.
#   step TEXT...                  one line per step, with the seconds since the script began
#   apt_get ARGS...               apt-get as root (or through sudo), waiting for apt's locks,
#                                 retrying a failed try; into $apt_log when the caller set it
#   missing_packages PKG...       the packages of the list that are not installed, one a line
#   install_missing PKG...        installs those of the list that are not installed
#   stop_pid VARIABLE             stops the process whose id the variable holds (TERM, then KILL
#                                 after a bound), waits for it and empties the variable
#   cache_dir                     where a run keeps what the next one may reuse (the device
#                                 build's dependency sysroots, the clean root's base): outside
#                                 the checkout, so that a fresh clone finds it. Default
#                                 ~/.cache/libcloudprint (XDG_CACHE_HOME); CLOUDPRINT_CACHE_DIR
#                                 moves it
#   with_lock FILE SECONDS CMD... runs CMD holding FILE's lock, waiting for it at most SECONDS
#   compiler_cache_flags          CMake arguments that put ccache (when installed) in front of the
#                                 compilers, its cache in the cache folder; for builds whose
#                                 objects are not shipped (their debug information may name the
#                                 folder of the clone that first compiled them)

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo=sudo; fi
export DEBIAN_FRONTEND=noninteractive
t0=${t0:-$SECONDS}

cache_dir=${CLOUDPRINT_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/libcloudprint}

step() { printf '== [%4ds] %s\n' $((SECONDS - t0)) "$*"; }

# apt may be busy with another job on the same machine: wait for its locks, and retry a try that
# failed (a mirror that hiccuped during an index update). With apt_log set, apt's own output goes
# there and reaches the terminal only when the last try failed.
apt_get() {
  local try
  for try in 1 2 3; do
    if [[ -n ${apt_log:-} ]]; then
      if $sudo apt-get -o DPkg::Lock::Timeout=600 "$@" >>"$apt_log" 2>&1; then return 0; fi
    else
      if $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"; then return 0; fi
    fi
    echo "apt-get $1 failed (try $try of 3)${apt_log:+; log: $apt_log}" >&2
    if ((try < 3)); then sleep $((try * 10)); fi
  done
  [[ -z ${apt_log:-} ]] || tail -n 30 "$apt_log" >&2
  return 1
}

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

install_missing() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [[ ${#missing[@]} -gt 0 ]] || return 0
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
}

# A process that ignores TERM gets KILL after this many seconds.
stop_grace=${stop_grace:-15}
stop_pid() {
  local -n pid_ref=$1
  local pid=$pid_ref waited=0
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null && ((waited < stop_grace * 10)); do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid_ref=""
}

# Two runs on one machine share the cache: one builds what the other then finds ready.
with_lock() {
  local file=$1 seconds=$2
  shift 2
  mkdir -p "$(dirname "$file")"
  (
    flock -w "$seconds" 9 || { echo "waited ${seconds}s for $file, held by another run" >&2; exit 1; }
    "$@"
  ) 9>"$file"
}

compiler_cache_flags=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-$cache_dir/ccache}
  # Objects of another clone of the same sources are hits: paths are hashed relative to it.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  compiler_cache_flags=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

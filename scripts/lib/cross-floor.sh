# shellcheck shell=bash
# The floor of scripts/cross-ppc (--floor): Debian 11's C library for powerpc and Debian 11's
# sources of OpenSSL, libcurl and cJSON, fetched with an apt configuration of the build folder's
# own and unpacked there, so that nothing of Debian 11 enters the build machine's root; and the
# check that the machine's package set is the same at the end.
# Sourced by scripts/cross-ppc, whose variables it reads (deps, triple, host_release) and whose
# functions it calls (step, logged).

floor_release=bullseye
floor_libc_packages=(libc6-powerpc-cross libc6-dev-powerpc-cross linux-libc-dev-powerpc-cross)
# Where Debian 11's C library is unpacked, and the folder in it laid out as /usr/powerpc-linux-gnu.
floor_libc_root=$deps/libc
floor_libc_sysroot=$floor_libc_root/usr/$triple
# OpenSSL 1.1.1, libcurl 7.74 and cJSON 1.7.14 from Debian 11; the rest stay the machine's own.
floor_source_specs=("openssl/$floor_release" "curl/$floor_release" "cjson/$floor_release"
                    "googletest/$host_release" "cpp-httplib/$host_release" "sqlite3/$host_release")

floor_packages_now() { dpkg-query -W -f='${Package}:${Architecture} ${Version} ${Status}\n' | sort; }

# The floor must leave the machine's packages as they were: call before, then check at the end.
floor_remember_packages() { floor_packages_before=$(floor_packages_now); }
floor_check_packages() {
  if [[ $(floor_packages_now) != "$floor_packages_before" ]]; then
    diff <(echo "$floor_packages_before") <(floor_packages_now) >&2 || true
    echo "the floor build changed the machine's package set" >&2
    exit 1
  fi
  step "the machine's package set is the one it had before the floor build"
}

# The floor's apt: its own sources, indexes, status and cache under $deps/apt, so neither the
# machine's apt configuration nor its package set sees Debian 11.
floor_apt() { APT_CONFIG=$deps/apt/apt.conf apt-get "$@"; }

floor_host_mirror() {  # the machine's own Debian mirror, else the Debian archive
  local uri=""
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    uri=$(awk 'BEGIN { RS = "" } !/security/ && match($0, /URIs:[ \t]*[^ \t\n]+/) {
                 print substr($0, RSTART, RLENGTH); exit }' /etc/apt/sources.list.d/debian.sources |
          sed 's/^URIs:[ \t]*//')
  elif [[ -f /etc/apt/sources.list ]]; then
    uri=$(grep -E '^deb[[:space:]]' /etc/apt/sources.list | grep -v security | awk '{ print $2; exit }')
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

floor_write_apt_conf() {  # floor_write_apt_conf <dir>
  local dir=$1
  rm -rf "$dir"
  mkdir -p "$dir"/{sources.list.d,preferences.d,apt.conf.d,lists/partial,archives/partial}
  : >"$dir/status"
  cat >"$dir/apt.conf" <<CONF
Dir::Etc::SourceList "$dir/sources.list";
Dir::Etc::SourceParts "$dir/sources.list.d";
Dir::Etc::Preferences "$dir/preferences";
Dir::Etc::PreferencesParts "$dir/preferences.d";
Dir::Etc::Parts "$dir/apt.conf.d";
Dir::State "$dir";
Dir::State::Lists "$dir/lists";
Dir::State::status "$dir/status";
Dir::Cache "$dir";
Dir::Cache::Archives "$dir/archives";
APT::Architecture "amd64";
APT::Architectures { "amd64"; };
Acquire::Languages "none";
APT::Sandbox::User "$(id -un)";
CONF
}

# Debian 11 from the machine's mirror while it carries it, else from the archive of old releases;
# Debian 12's sources from the machine's mirror. Leaves the floor's apt pointed at the first
# mirror that serves the C library.
floor_choose_mirror() {
  local dir=$deps/apt keyring=/usr/share/keyrings/debian-archive-keyring.gpg host mirror options
  host=$(floor_host_mirror)
  # shellcheck disable=SC2086 # a list of mirrors
  for mirror in ${CROSS_PPC_FLOOR_MIRROR:-$host http://archive.debian.org/debian}; do
    step "fetching Debian $floor_release's C library and sources from $mirror (apt configuration in $dir)"
    # The archive's index of an old release is signed but no longer kept fresh.
    options="signed-by=$keyring"
    [[ $mirror == *archive.debian.org* ]] && options+=" check-valid-until=no"
    cat >"$dir/sources.list" <<LIST
deb [$options] $mirror $floor_release main
deb-src [$options] $mirror $floor_release main
deb-src [signed-by=$keyring] $host $host_release main
LIST
    if floor_apt update >"$deps/log/apt-update.log" 2>&1 &&
       floor_apt download --print-uris "${floor_libc_packages[@]}" >/dev/null 2>&1; then
      return 0
    fi
  done
  cat "$deps/log/apt-update.log" >&2
  echo "no mirror tried serves Debian $floor_release (CROSS_PPC_FLOOR_MIRROR names another)" >&2
  exit 1
}

floor_fetch() {
  floor_write_apt_conf "$deps/apt"
  floor_choose_mirror
  mkdir -p "$deps/debs" "$deps/src"
  rm -f "$deps/debs"/*.deb
  (cd "$deps/debs" && logged "$deps/log/apt-download.log" floor_apt download "${floor_libc_packages[@]}")
  # One source package at a time: Debian 11's cjson has lost its .dsc on the mirrors, while its
  # orig and debian tarballs (checked against the signed index like every file) are there.
  local spec log file
  for spec in "${floor_source_specs[@]}"; do
    log=$deps/log/source-${spec%%/*}.log
    (cd "$deps/src" && floor_apt source --download-only "$spec") >"$log" 2>&1 || true
    for file in $(floor_apt source --print-uris -qq "$spec" | awk '/^\x27/ { print $2 }'); do
      [[ $file == *.dsc || $file == *.asc ]] && continue
      [[ -f $deps/src/$file ]] || { cat "$log" >&2; echo "could not fetch $file of $spec" >&2; exit 1; }
    done
  done
}

floor_have_libc() { compgen -G "$deps/debs/libc6-dev-*.deb" >/dev/null; }

floor_unpack_libc() {
  step "unpacking Debian $floor_release's C library into $floor_libc_root"
  rm -rf "$floor_libc_root" && mkdir -p "$floor_libc_root"
  local deb f
  for deb in "$deps/debs"/*.deb; do dpkg-deb -x "$deb" "$floor_libc_root"; done
  # Its linker scripts (libc.so) name the C library by where the package installs it, which is
  # the compiler's own, newer one on this machine: point them at the unpacked copy.
  for f in "$floor_libc_sysroot"/lib/*.so; do
    if [[ -f $f && ! -L $f ]] && LC_ALL=C grep -aq 'GNU ld script' <(head -c 256 "$f"); then
      sed -i "s|/usr/$triple/lib/|$floor_libc_sysroot/lib/|g" "$f"
    fi
  done
}

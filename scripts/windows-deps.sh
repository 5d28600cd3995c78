#!/usr/bin/env bash
# Builds the static libraries of the Windows build (OpenSSL, curl, libzip, yaml-cpp, pugixml, fmt,
# GoogleTest, ISA-L, and cpp-httplib's header) from Debian's own source packages, at the versions
# the Linux build links, into a prefix kept in the user's cache folder. tl-expected and
# nlohmann-json are header-only and architecture-independent: their installed Debian files are
# copied in. Prints the prefix's path on stdout; progress goes to stderr and the whole build's
# output into a log beside the prefix.
#
# The prefix's key comes from those versions, the MinGW toolchain's and this script, so any of
# them changing gives a new prefix, and a second run with nothing changed takes a moment.
# JOBS sets the parallel jobs (default: the number of cores).
set -euo pipefail

script=$(readlink -f "$0")
jobs=${JOBS:-$(nproc)}
cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/brennix/windows-deps
triplet=x86_64-w64-mingw32
cc=$triplet-gcc-posix
cxx=$triplet-g++-posix
mingw_root=/usr/$triplet

say() { echo "windows-deps: $*" >&2; }
die() { say "$*"; exit 1; }

# Each library and the Debian package the Linux build takes it from: that package's source
# package, at its version, is built here.
declare -A dev_package=(
  [openssl]=libssl-dev
  [curl]=libcurl4-openssl-dev
  [libzip]=libzip-dev
  [yaml-cpp]=libyaml-cpp-dev
  [pugixml]=libpugixml-dev
  [fmt]=libfmt-dev
  [googletest]=libgtest-dev
  [isal]=libisal-dev
  [httplib]=libcpp-httplib-dev
)
built=(openssl curl libzip yaml-cpp pugixml fmt googletest isal httplib)
copied_packages=(libexpected-dev nlohmann-json3-dev)
toolchain_packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  binutils-mingw-w64-x86-64 libz-mingw-w64-dev nasm)

# One query for every package: that it is installed, its version and its source package's.
declare -A status version src_name_of src_version_of
while read -r p st src src_v v; do
  status[$p]=$st
  version[$p]=$v
  src_name_of[$p]=$src
  src_version_of[$p]=$src_v
done < <(dpkg-query -W \
  -f='${Package} ${db:Status-Abbrev} ${source:Package} ${source:Version} ${Version}\n' \
  "${toolchain_packages[@]}" dpkg-dev "${dev_package[@]}" "${copied_packages[@]}" 2>/dev/null)
for p in "${toolchain_packages[@]}" dpkg-dev "${dev_package[@]}" "${copied_packages[@]}"; do
  [ "${status[$p]:-}" = ii ] || die "$p is not installed: run scripts/install-deps.sh first"
done

declare -A src_name src_version
manifest=""
for lib in "${built[@]}"; do
  src_name[$lib]=${src_name_of[${dev_package[$lib]}]}
  src_version[$lib]=${src_version_of[${dev_package[$lib]}]}
  manifest+="$lib ${src_name[$lib]} ${src_version[$lib]}"$'\n'
done
for p in "${copied_packages[@]}" "${toolchain_packages[@]}"; do
  manifest+="$p ${version[$p]}"$'\n'
done
manifest+="script $(sha256sum "$script" | cut -c1-64)"$'\n'
key=$(printf '%s' "$manifest" | sha256sum | cut -c1-16)
prefix=$cache_root/$key

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache_root"
# One build at a time; a second caller waits for it and then finds the prefix made.
exec 9>"$cache_root/.lock"
if ! flock -n 9; then
  say "another run is building the prefix; waiting for it"
  flock 9
fi
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

log=$cache_root/$key.log
work=$cache_root/work
sources=$cache_root/sources
# Built in place (the CMake and pkg-config files the libraries install name the prefix by its
# absolute path); it counts only once .complete is written, so anything without it is a
# half-made prefix of an interrupted run.
rm -rf "$prefix" "$work"
mkdir -p "$prefix/lib/pkgconfig" "$work/src" "$sources"
: >"$log"
say "building the prefix $prefix (log: $log)"
start_all=$SECONDS

# apt-get source needs deb-src entries: the same Debian archives, suites and components as the
# machine's own deb entries, in a file of ours, so that none of the machine's own files changes.
ensure_deb_src() {
  local list=/etc/apt/sources.list.d/brennix-deb-src.list want sudo="" have_index=""
  want=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
      'Identifier: Packages' 'Origin: Debian' | sort -u | sed 's/^/deb-src /')
  [ -n "$want" ] || die "apt's sources name no Debian archive: cannot fetch source packages"
  want="# Source entries for scripts/windows-deps.sh (the Windows build's libraries)."$'\n'$want
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
  if [ "$(cat "$list" 2>/dev/null)" != "$want" ]; then
    say "adding deb-src entries ($list)"
    printf '%s\n' "$want" | $sudo tee "$list" >/dev/null
  else
    have_index=$(apt-get indextargets --format '$(FILENAME)' 'Identifier: Sources' |
      while read -r f; do [ -e "$f" ] && echo "$f"; done)
  fi
  if [ -z "$have_index" ]; then
    $sudo apt-get update -qq -o DPkg::Lock::Timeout=600 >>"$log" 2>&1 ||
      die "apt-get update failed (see $log)"
  fi
}

# The versions to try for a source package, best first: the wanted one, then others of the same
# upstream version (newest first), then newer ones (oldest first: the next update of the same
# line carries the wanted one's fixes), then older ones (newest first). An archive can lack a
# version its machines still run (a security update replaced since).
candidate_versions() {
  local name=$1 want=$2 v
  local -a same=() older=() newer=()
  echo "$want"
  while read -r v; do
    [ -n "$v" ] && [ "$v" != "$want" ] || continue
    if [ "${v%-*}" = "${want%-*}" ]; then
      same+=("$v")
    elif dpkg --compare-versions "$v" lt "$want"; then
      older+=("$v")
    else
      newer+=("$v")
    fi
  done < <(apt-cache showsrc "$name" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  if [ ${#same[@]} -gt 0 ]; then printf '%s\n' "${same[@]}" | sort -r -V; fi
  if [ ${#newer[@]} -gt 0 ]; then printf '%s\n' "${newer[@]}" | sort -V; fi
  if [ ${#older[@]} -gt 0 ]; then printf '%s\n' "${older[@]}" | sort -r -V; fi
}

# Downloads one library's source package (once: kept across prefixes) and unpacks it with
# Debian's patches applied into $work/src/<lib>.
fetch_source() {
  local lib=$1 name=${src_name[$1]} want=${src_version[$1]} v dir
  for v in $(candidate_versions "$name" "$want"); do
    dir=$sources/${name}_${v//:/%}
    if [ ! -f "$dir/.done" ]; then
      rm -rf "$dir"
      mkdir -p "$dir"
      if ! (cd "$dir" && apt-get source --download-only -qq "$name=$v") >>"$log" 2>&1; then
        rm -rf "$dir"
        say "$name $v cannot be downloaded from the archive; trying the next version"
        continue
      fi
      touch "$dir/.done"
    fi
    [ "$v" = "$want" ] || say "$name: $want is missing from the archive; building $v instead"
    dpkg-source -x "$dir"/*.dsc "$work/src/$lib" >>"$log" 2>&1 || die "unpacking $name $v failed"
    echo "$lib $name $v" >>"$prefix/versions"
    return 0
  done
  die "no source of $name could be downloaded"
}

# A CMake toolchain for the libraries: nothing is found outside the prefix and MinGW's root.
cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_RC_COMPILER $triplet-windres)
set(CMAKE_FIND_ROOT_PATH $prefix $mingw_root)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

# zlib is Debian's MinGW build, taken as its static archive (its import library sits beside it).
zlib_args=(-DZLIB_LIBRARY="$mingw_root/lib/libz.a" -DZLIB_INCLUDE_DIR="$mingw_root/include")
openssl_args=(-DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON)

cmake_lib() {
  local lib=$1
  shift
  cmake -S "$work/src/$lib" -B "$work/build/$lib" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$work/build/$lib" -j "$jobs"
  cmake --install "$work/build/$lib"
}

build_openssl() {
  cd "$work/src/openssl"
  # The libraries and their headers only: no programs, tests or loadable modules, and none of the
  # ciphers, digests and protocols that neither the program nor curl and libzip use (a quarter
  # less to compile on the Windows build's longest path).
  local unused=(no-idea no-mdc2 no-rc5 no-camellia no-aria no-seed no-sm2 no-sm3 no-sm4
    no-whirlpool no-siphash no-srp no-gost no-cms no-ts no-ct no-cmp no-dtls no-sctp no-srtp
    no-comp no-ssl3 no-engine no-ec2m no-ui-console no-cast no-bf no-rc2 no-rc4)
  ./Configure mingw64 no-shared no-tests no-module "${unused[@]}" --prefix="$prefix" --libdir=lib \
    CC="$cc" CXX="$cxx" AR=$triplet-ar RANLIB=$triplet-ranlib RC=$triplet-windres
  make -j "$jobs" build_libs
  make install_dev
}

build_curl() {
  # HTTP(S) over OpenSSL with zlib is all the program asks of it. No CA bundle path of the
  # build machine's: the program gives curl its roots itself. Without its extra warnings its
  # configure step runs a quarter fewer checks (each a compile and a link, one after another).
  cmake_lib curl -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DPICKY_COMPILER=OFF \
    -DCURL_USE_OPENSSL=ON "${openssl_args[@]}" -DCURL_ZLIB=ON "${zlib_args[@]}" \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DCURL_DISABLE_LDAP=ON \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_GSSAPI=OFF \
    -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
}

build_libzip() {
  cmake_lib libzip -DENABLE_OPENSSL=ON "${openssl_args[@]}" "${zlib_args[@]}" \
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}

build_yaml-cpp() {
  cmake_lib yaml-cpp -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
}

build_pugixml() { cmake_lib pugixml -DPUGIXML_BUILD_TESTS=OFF; }

build_fmt() { cmake_lib fmt -DFMT_TEST=OFF -DFMT_DOC=OFF; }

build_googletest() { cmake_lib googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON; }

build_isal() {
  cd "$work/src/isal"
  # Its scripts name yasm; nasm assembles the same sources.
  make -f Makefile.unx -j "$jobs" arch=mingw AS=nasm CC="$cc" AR=$triplet-ar lib isa-l.h
  install -D -m 644 bin/isa-l.a "$prefix/lib/libisal.a"
  mkdir -p "$prefix/include/isa-l"
  install -m 644 include/*.h "$prefix/include/isa-l/"
  install -m 644 isa-l.h "$prefix/include/isa-l.h"
  local version=${src_version[isal]#*:}
  cat >"$prefix/lib/pkgconfig/libisal.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libisal
Description: Intelligent Storage Acceleration Library
Version: ${version%-*}
Libs: -L\${libdir} -lisal
Cflags: -I\${includedir}
EOF
}

build_httplib() {
  # Debian builds it as a library from a split header; the source's own httplib.h is the
  # header-only form. With TLS (OpenSSL) and compression (zlib) as Debian's, but no brotli; on
  # Windows it needs Winsock and the certificate store.
  install -D -m 644 "$work/src/httplib/httplib.h" "$prefix/include/httplib.h"
  local version=${src_version[httplib]#*:}
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ header-only HTTP/HTTPS server and client library
Version: ${version%%+*}
Libs: -L\${prefix}/lib -lssl -lcrypto -lz -lws2_32 -lcrypt32
Cflags: -I\${includedir} -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT
EOF
}

copy_headers() {
  # Their headers and CMake package files, which find the headers relative to themselves.
  local p f
  for p in "${copied_packages[@]}"; do
    dpkg -L "$p" | while read -r f; do
      [ -f "$f" ] || continue
      case $f in
        /usr/include/*) install -D -m 644 "$f" "$prefix/include/${f#/usr/include/}" ;;
        /usr/share/cmake/*) install -D -m 644 "$f" "$prefix/share/cmake/${f#/usr/share/cmake/}" ;;
      esac
    done
    echo "$p $(dpkg-query -W -f='${Version}' "$p") (installed headers)" >>"$prefix/versions"
  done
}

# Runs build_<lib> in a subshell with its output in its own log, which joins the main log
# when it ends.
step() {
  local lib=$1 t=$SECONDS
  say "building $lib"
  if ! ( set -e; "build_$lib" ) >"$work/$lib.log" 2>&1; then
    cat "$work/$lib.log" >>"$log"
    tail -n 40 "$work/$lib.log" >&2
    die "building $lib failed (see $log)"
  fi
  cat "$work/$lib.log" >>"$log"
  say "$lib built in $((SECONDS - t)) s"
}

wait_all() {
  local pid failed=0
  for pid in "$@"; do wait "$pid" || failed=1; done
  [ $failed -eq 0 ] || die "the prefix was not made"
}

ensure_deb_src
for lib in "${built[@]}"; do fetch_source "$lib"; done
copy_headers

# OpenSSL, and then curl's configuration checks (run one at a time), take most of the time: the
# small libraries build beside OpenSSL, and libzip beside curl.
step openssl &
openssl_pid=$!
(for lib in yaml-cpp pugixml fmt googletest isal httplib; do step "$lib"; done) &
small_pid=$!
wait_all $openssl_pid $small_pid
step curl &
curl_pid=$!
step libzip &
libzip_pid=$!
wait_all $curl_pid $libzip_pid

# A static-only prefix: what pkg-config lists as private (libzip's zlib and OpenSSL, OpenSSL's
# Windows libraries) is needed by every link, and libzip's header must not expect a DLL.
for pc in "$prefix"/lib/pkgconfig/*.pc; do
  define=""
  if [ "$(basename "$pc")" = libzip.pc ]; then define=" -DZIP_STATIC"; fi
  awk -v define="$define" '
    /^Libs\.private:/ { sub(/^Libs\.private:[ \t]*/, ""); private = private " " $0; next }
    { lines[++n] = $0 }
    END {
      for (i = 1; i <= n; i++) {
        if (lines[i] ~ /^Libs:/) lines[i] = lines[i] private
        if (lines[i] ~ /^Cflags:/) lines[i] = lines[i] define
        print lines[i]
      }
    }' "$pc" >"$pc.new"
  mv "$pc.new" "$pc"
done

printf '%s' "$manifest" >"$prefix/manifest"
rm -rf "$work"
touch "$prefix/.complete"
say "prefix ready in $((SECONDS - start_all)) s, $(du -sh "$prefix" | cut -f1)"
echo "$prefix"

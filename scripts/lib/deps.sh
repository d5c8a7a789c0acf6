# Installs what building and testing the launcher needs, when it is missing.
# Debian/Ubuntu through apt-get; a Mac through Homebrew.

# clang with libc++ builds as a Mac does; GoogleTest is then built from the sources in
# googletest, as the prebuilt one links only with libstdc++. libclang-rt-dev holds
# libFuzzer and the sanitizer runtimes, llvm the symbolizer for their reports. The Mac
# cross-build (scripts/macos-cross) links with lld's ld64.lld and uses llvm's lipo, ar,
# install-name-tool, objdump and nm; xz-utils unpacks Apple's SDK. podman, runc and
# busybox-static: the tests against a real Podman run a container from an image made of
# busybox's files (runc where crun refuses this machine's cgroups).
fjt_debian_packages=(
  cmake ninja-build g++ pkg-config clang-format git
  clang libc++-dev libc++abi-dev libclang-rt-dev llvm lld xz-utils
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev googletest libgtest-dev libgmock-dev
  libbenchmark-dev python3 openssl ca-certificates curl iproute2 util-linux procps
  librsvg2-bin icnsutils
  podman runc busybox-static
)

fjt_ensure_packages() {
  if [ "$(uname -s)" = Darwin ]; then
    command -v brew >/dev/null || { echo "Homebrew is needed: https://brew.sh" >&2; return 1; }
    local pkg
    for pkg in cmake ninja fmt nlohmann-json googletest librsvg clang-format python3; do
      brew list --formula "$pkg" >/dev/null 2>&1 || brew install "$pkg"
    done
    return 0
  fi
  local missing=() pkg
  for pkg in "${fjt_debian_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# Sourced by scripts/run and scripts/test. Installs the Debian packages that are missing,
# as root or through sudo, and says clearly what is missing when it cannot.

# Packages needed to build and run Ratewick.
RATEWICK_BUILD_PACKAGES=(
    g++ cmake ninja-build pkgconf
    qt6-base-dev qt6-svg-dev libxerces-c-dev libcap-dev libcap2-bin fonts-liberation
)
# Packages needed only by the tests and benchmarks.
RATEWICK_TEST_PACKAGES=(
    libgtest-dev libgmock-dev libbenchmark-dev
    clang iproute2 ethtool xvfb xdotool xauth tcpdump python3 util-linux
    desktop-file-utils appstream dpkg-dev strace iftop
    openbox dbus-daemon python3-dbus python3-gi libglib2.0-bin weston qt6-wayland man-db trayer
    x11-utils
)

ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    echo "Installing missing packages: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            sudo=(sudo)
        else
            echo "error: these Debian packages are missing and I am not root (no sudo either):" >&2
            echo "  ${missing[*]}" >&2
            echo "Install them with: apt-get install ${missing[*]}" >&2
            return 1
        fi
    fi
    export DEBIAN_FRONTEND=noninteractive
    # Another installation may hold the package manager's lock: wait for it, do not fail.
    local apt=(apt-get -o DPkg::Lock::Timeout=600)
    if ! "${sudo[@]}" "${apt[@]}" install -y -q "${missing[@]}" >/dev/null 2>&1; then
        "${sudo[@]}" "${apt[@]}" update -q >/dev/null 2>&1 || true
        if ! "${sudo[@]}" "${apt[@]}" install -y -q "${missing[@]}"; then
            echo "error: could not install: ${missing[*]}" >&2
            return 1
        fi
    fi
}

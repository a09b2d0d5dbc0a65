# Sourced by scripts/run and scripts/test. Installs the Debian packages that are missing,
# as root or through sudo, and says clearly what is missing when it cannot.

# Packages needed to build and run Ratewick.
RATEWICK_BUILD_PACKAGES=(
    g++ cmake ninja-build pkgconf
    qt6-base-dev qt6-svg-dev libxerces-c-dev libsqlite3-dev libglib2.0-dev libcap-dev libcap2-bin fonts-liberation
)
# Packages needed only by the tests and benchmarks.
RATEWICK_TEST_PACKAGES=(
    libgtest-dev libgmock-dev libbenchmark-dev
    clang clang-format iproute2 ethtool xvfb xdotool xauth tcpdump python3 util-linux
    desktop-file-utils appstream dpkg-dev strace iftop
    openbox dbus-daemon python3-dbus python3-dbusmock python3-gi libglib2.0-bin weston qt6-wayland
    man-db trayer
    x11-utils
    prometheus
)
# Test packages whose service the package starts on installation: the tests need only their
# tools (promtool), so a service that was not running before is stopped and disabled again.
RATEWICK_TOOL_ONLY_SERVICES=(prometheus prometheus-node-exporter)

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
    local was_running=() service
    for service in "${RATEWICK_TOOL_ONLY_SERVICES[@]}"; do
        if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$service" 2>/dev/null; then
            was_running+=("$service")
        fi
    done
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
    quiet_tool_services "${was_running[@]}"
}

# Stops and disables the services of RATEWICK_TOOL_ONLY_SERVICES that an installation may have
# started (the arguments: those that were running before, which are left alone).
quiet_tool_services() {
    command -v systemctl >/dev/null 2>&1 || return 0
    local service keep sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    for service in "${RATEWICK_TOOL_ONLY_SERVICES[@]}"; do
        for keep in "$@"; do
            [ "$keep" = "$service" ] && continue 2
        done
        if systemctl is-enabled --quiet "$service" 2>/dev/null ||
            systemctl is-active --quiet "$service" 2>/dev/null; then
            echo "Stopping the $service service that its package started (the tests use its tools only)"
            "${sudo[@]}" systemctl disable --now "$service" >/dev/null 2>&1 || true
        fi
    done
}

# Debian packages the quick-start commands need, and the check that they
# are there. Sourced by scripts/run and scripts/test.

BUILD_PACKAGES="g++ meson ninja-build pkg-config libglib2.0-dev libsystemd-dev libdbus-1-dev libjansson-dev"
RUN_PACKAGES="dbus dbus-bin libglib2.0-bin systemd bubblewrap python3 python3-dbusmock python3-gi python3-dbus"
TEST_PACKAGES="libgtest-dev python3-pytest libxml2-utils"

# ensure_packages PKG...: installs what is missing when run as root;
# otherwise prints the one apt-get line that would do it and fails.
ensure_packages() {
    missing=""
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing="$missing $pkg"
        fi
    done
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "Missing Debian packages. Install them with:" >&2
        echo "  sudo apt-get install -y$missing" >&2
        return 1
    fi
    echo "Installing:$missing"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
}

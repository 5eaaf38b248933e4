# Debian packages the quick-start commands need, and the check that they
# are there. Sourced by scripts/run, scripts/test and scripts/package.

# libsoup 3 parses the forwarder's header blocks.
BUILD_PACKAGES="g++ meson ninja-build pkg-config libglib2.0-dev libsystemd-dev libdbus-1-dev libjansson-dev libsoup-3.0-dev scdoc"
RUN_PACKAGES="dbus dbus-bin libglib2.0-bin systemd bubblewrap python3 python3-dbusmock python3-gi python3-dbus"
# polkitd for the DTD that checks our policy file; nodejs runs the polkit
# rule; man-db renders the man pages as lintian does (it brings groff-base).
TEST_PACKAGES="libgtest-dev python3-pytest libxml2-utils polkitd nodejs man-db"
# The clients whose no-proxy rules harrowctl check states, run for real in
# the native pass (the clients suite); apt-helper comes with apt, unshare
# with util-linux.
CLIENT_TEST_PACKAGES="curl wget python3-requests golang-go apt util-linux"
# scripts/fuzz: clang, its libFuzzer and sanitizer runtimes (not pulled
# in without recommends), and llvm-symbolizer for readable stack traces.
VALGRIND_PACKAGES="valgrind"
FUZZ_PACKAGES="clang libclang-rt-14-dev llvm-14"

# scripts/package: the Debian tools, and what debian/control's
# Build-Depends adds to BUILD_PACKAGES (systemd for systemd.pc) and, for the
# unit and data-file tests of a native package build, to TEST_PACKAGES
# (dbus-daemon and dbus-send, polkitd for the policy DTD, node for the
# polkit rule). dpkg-buildpackage checks the Build-Depends themselves.
PACKAGE_PACKAGES="build-essential dpkg-dev debhelper lintian systemd"
PACKAGE_TEST_PACKAGES="dbus-daemon dbus-bin polkitd nodejs"

# The system tests (scripts/test --system) and scripts/bench --system: a
# Debian root built with mmdebstrap and booted with systemd-nspawn; the
# test code is pytest on Debian's python3.
SYSTEM_TEST_PACKAGES="mmdebstrap systemd-container python3 python3-pytest"
# Their arm64 root runs under qemu-user-static, whose binfmt handlers (with
# the F flag) let the container's own programs run; mmdebstrap checks with
# arch-test that the host can run them.
ARM64_SYSTEM_TEST_PACKAGES="qemu-user-static binfmt-support arch-test"

# The 64-bit ARM cross build (scripts/test --arch arm64): the cross
# toolchain and the device's libraries as multiarch :arm64 packages. The
# tests run the ARM programs under qemu-aarch64 with the device's runtime,
# libstdc++6:arm64 included (the cross toolchain's own copy is not on the
# loader's path). qemu-user rather than qemu-user-static: the tests name
# qemu-aarch64 themselves, so nothing needs the binfmt handlers that
# qemu-user-static registers for the whole host.
ARM64_BUILD_PACKAGES="g++-aarch64-linux-gnu pkgconf:arm64 libglib2.0-dev:arm64 libsystemd-dev:arm64 libjansson-dev:arm64"
# Not libsoup-3.0-dev:arm64: on Debian 12 it cannot be installed beside the
# native toolchain (libsysprof-4-dev pulls GTK 4 and gobject-introspection
# for arm64), so the cross build leaves harrowd-forwarder out.
ARM64_TEST_PACKAGES="qemu-user libstdc++6:arm64 libgtest-dev:arm64"
# scripts/package --arch arm64 also finds dbus-1.pc for arm64, and
# dpkg-shlibdeps needs the device's libstdc++ as an :arm64 package (a cross
# build's implicit host libc-dev and libstdc++-dev, as sbuild adds them).
ARM64_PACKAGE_PACKAGES="libdbus-1-dev:arm64 libstdc++6:arm64"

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
        # A fresh root has no package lists, where install alone finds nothing.
        echo "Missing Debian packages. Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y$missing" >&2
        return 1
    fi
    echo "Installing:$missing"
    # Also fetches the indices of an architecture that ensure_architecture
    # just added.
    # Waits for another apt or dpkg rather than failing.
    apt-get -o DPkg::Lock::Timeout=900 update -q
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q \
        --no-install-recommends $missing
}

# ensure_architecture ARCH: lets dpkg install ARCH's packages beside the
# native ones (multiarch), when run as root; otherwise prints the command
# and fails. ensure_packages then updates the package lists.
ensure_architecture() {
    [ "$(dpkg --print-architecture)" = "$1" ] && return 0
    dpkg --print-foreign-architectures | grep -qx "$1" && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "Debian does not install $1 packages here yet. Allow them with:" >&2
        echo "  sudo dpkg --add-architecture $1 && sudo apt-get update" >&2
        return 1
    fi
    echo "Adding architecture $1"
    dpkg --add-architecture "$1"
}

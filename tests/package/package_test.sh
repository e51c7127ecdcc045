#!/usr/bin/env bash
# The Debian package, built here from this build tree: it unpacks into a throwaway root, the
# meter runs from there (its -sample, and its desktop module found from the installed layout),
# its control file names the libraries it needs, it carries no maintainer scripts, and its
# desktop entry validates. (The launch-at-login entry of the installed meter: desktop.SniItem.)
#   package_test.sh BUILD_DIR
set -uo pipefail
build="$1"
for tool in cpack dpkg-deb dpkg-shlibdeps desktop-file-validate dbus-daemon file; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/setup installs it)"
    exit 77
  fi
done

work=$(mktemp -d /tmp/vostrel-package-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
deb=$(ls "$work"/out/*.deb 2>/dev/null | head -n1)
[[ -n "$deb" ]] || fail "no .deb produced"

root="$work/root"
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"
dpkg-deb -e "$deb" "$work/control" || fail "dpkg-deb -e failed"

# What is installed, and where.
for path in usr/bin/vostrel usr/lib/vostrel/modules/vostrel-ui.so \
            usr/share/applications/vostrel.desktop \
            usr/share/icons/hicolor/scalable/apps/vostrel.svg; do
  [[ -e "$root/$path" ]] || fail "the package lacks /$path"
done

# Dependencies from the shared-library scan: the C library, and the desktop module's GTK and
# dbusmenu.
depends=$(sed -n 's/^Depends: //p' "$work/control/control")
echo "Depends: $depends"
for lib in libc6 libgtk-3-0 libdbusmenu-glib4 libcairo2 libpango-1.0-0; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends does not name $lib"
done
# Installing starts nothing.
for script in preinst postinst prerm postrm; do
  [[ ! -e "$work/control/$script" ]] || fail "the package has a $script script"
done

desktop-file-validate "$root/usr/share/applications/vostrel.desktop" ||
  fail "desktop-file-validate rejects the entry"
grep -q '^Categories=Network;Monitor;$' "$root/usr/share/applications/vostrel.desktop" ||
  fail "the entry's categories are not Network;Monitor;"
! grep -q '^NoDisplay=' "$root/usr/share/applications/vostrel.desktop" ||
  fail "the entry hides itself"

# The meter from the unpacked root.
home="$work/home"
mkdir -p "$home"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_CONFIG_HOME \
      HOME="$home" "$root/usr/bin/vostrel" -sample 2>&1) || fail "vostrel -sample failed: $out"
echo "$out"
[[ "$out" == *"TCP/UDP: received="* ]] || fail "vostrel -sample printed no sample"

# On a session bus it loads its user interface and desktop modules, found from the installed
# layout.
dbus-daemon --session --address="unix:dir=$work" --nofork --print-address=3 \
  3>"$work/bus.address" >"$work/bus.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/bus.address" ]] && break; sleep 0.05; done
address=$(head -n1 "$work/bus.address")
[[ -n "$address" ]] || fail "the private bus did not start"
env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME HOME="$home" NO_AT_BRIDGE=1 \
  DBUS_SESSION_BUS_ADDRESS="$address" VOSTREL_FRONT=sni "$root/usr/bin/vostrel" \
  >"$work/meter.log" 2>&1 &
meter=$!
pids+=("$meter")
loaded=""
for _ in $(seq 200); do
  if grep -q "$root/usr/lib/vostrel/modules/vostrel-ui.so" "/proc/$meter/maps" 2>/dev/null; then
    loaded=yes
    break
  fi
  sleep 0.05
done
[[ -n "$loaded" ]] || { cat "$work/meter.log"; fail "the installed meter did not load its module"; }
kill -TERM "$meter"
wait "$meter" || fail "the installed meter did not end cleanly on SIGTERM"
echo "PASS"

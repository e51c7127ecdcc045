#!/usr/bin/env bash
# The Debian package, built here from this build tree: Debian's checker has nothing to say about
# it, its AppStream metadata, desktop entry and manual page validate, it unpacks into a throwaway
# root, the meter runs from there (its -sample, and its desktop module found from the installed
# layout), its control file names the libraries it needs, and it carries no maintainer scripts.
# (The launch-at-login entry of the installed meter: desktop.SniItem.)
#   package_test.sh BUILD_DIR
set -uo pipefail
build="$1"
for tool in cpack dpkg-deb dpkg-shlibdeps dpkg-parsechangelog desktop-file-validate dbus-daemon \
            file lintian appstreamcli man; do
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
id=org.vostrel.vostrel
entry="$root/usr/share/applications/$id.desktop"
metainfo="$root/usr/share/metainfo/$id.metainfo.xml"
doc="$root/usr/share/doc/vostrel"
for path in usr/bin/vostrel usr/lib/vostrel/modules/vostrel-ui.so \
            "${entry#"$root/"}" "${metainfo#"$root/"}" usr/share/man/man1/vostrel.1.gz \
            usr/share/doc/vostrel/copyright usr/share/doc/vostrel/changelog.gz \
            usr/share/icons/hicolor/scalable/apps/vostrel.svg; do
  [[ -e "$root/$path" ]] || fail "the package lacks /$path"
done

# Debian's checker, at its default level: no error and no warning. An override the package
# carries says why on the comment line above it.
(cd "$work" && lintian "$deb" >"$work/lintian.log" 2>"$work/lintian.err")
status=$?
[[ $status -eq 0 && ! -s "$work/lintian.log" ]] ||
  { cat "$work/lintian.log" "$work/lintian.err"; fail "lintian has something to say (status $status)"; }
overrides="$root/usr/share/lintian/overrides/vostrel"
if [[ -e "$overrides" ]]; then
  awk '/^#/ { reason = 1; next } /^[[:space:]]*$/ { reason = 0; next }
       !reason { print "an override without a reason: " $0; bad = 1 } END { exit bad }' \
    "$overrides" || fail "lintian overrides must each follow a comment that gives the reason"
fi

# The copyright file is machine-readable: the format's header, and every licence a Files
# paragraph names has its text in a paragraph of its own.
head -n1 "$doc/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file does not declare the machine-readable format"
missing=$(awk -v RS= '
  /^Files:/ { if (match($0, /\nLicense: [^\n]*/)) used[substr($0, RSTART + 10, RLENGTH - 10)] = 1 }
  /^License:/ { split($0, lines, "\n"); if (length(lines) > 1) text[substr(lines[1], 10)] = 1 }
  END { for (name in used) if (!(name in text)) print name }' "$doc/copyright")
[[ -z "$missing" ]] || fail "the copyright file names licences without their text: $missing"
grep -q '^Files: .*packaging/vostrel.svg' "$doc/copyright" ||
  fail "the copyright file does not give the icon's licence"

# One version everywhere: the package, its changelog and its AppStream release.
version=$(sed -n 's/^Version: //p' "$work/control/control")
zcat "$doc/changelog.gz" >"$work/changelog" || fail "changelog.gz is not gzip"
logged=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
released=$(grep -o -m1 '<release version="[^"]*"' "$metainfo" | sed 's/.*="\(.*\)"/\1/')
[[ "$logged" == "$version" && "$released" == "$version" ]] ||
  fail "versions differ: package $version, changelog $logged, AppStream release $released"

# AppStream: the file alone, and the installed tree (its launchable entry is there).
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects the metadata"
appstreamcli validate-tree --no-net "$root" || fail "appstreamcli rejects the installed tree"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "the metadata does not launch the desktop entry"
grep -q '<binary>vostrel</binary>' "$metainfo" || fail "the metadata does not provide the binary"

# The manual page: found by man from the installed tree, and groff renders it without a warning.
page=$(MANPATH="$root/usr/share/man" man -w vostrel 2>&1) || fail "man does not find vostrel: $page"
[[ "$page" == "$root/usr/share/man/man1/vostrel.1.gz" ]] || fail "man found $page"
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" \
           2>&1 >/dev/null)
[[ -z "$warnings" ]] || fail "the manual page renders with warnings: $warnings"
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>&1)
for heading in NAME SYNOPSIS OPTIONS "EXIT STATUS" ENVIRONMENT FILES SIGNALS; do
  grep -qx "$heading" <<<"$rendered" || fail "the rendered manual page has no $heading"
done

# Dependencies from the shared-library scan: the C library, and the desktop module's GTK and
# dbusmenu.
depends=$(sed -n 's/^Depends: //p' "$work/control/control")
echo "Depends: $depends"
for lib in fonts-dejavu-core libc6 libgtk-3-0 libdbusmenu-glib4 libcairo2 libpango-1.0-0; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends does not name $lib"
done
# Installing starts nothing.
for script in preinst postinst prerm postrm; do
  [[ ! -e "$work/control/$script" ]] || fail "the package has a $script script"
done

desktop-file-validate "$entry" || fail "desktop-file-validate rejects the entry"
grep -q '^Categories=Network;Monitor;$' "$entry" || fail "the entry's categories are not Network;Monitor;"
! grep -q '^NoDisplay=' "$entry" || fail "the entry hides itself"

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

#!/usr/bin/env bash
# `cmake --install` into a temporary prefix (with a blank in its path), then:
#   - the layout: every program, voice file, page, resource, desktop entry and icon where the
#     installed executable looks for it;
#   - a staged install (DESTDIR) names the final prefix, not the staging folder;
#   - the installed program itself, under Xvfb, finds its pages, resource folder, helper programs,
#     Piper and models there (installed_app.test.mjs).
# Usage: check.sh BUILD_DIR. Exit 77 (skipped) when the pages or the root certificate were not
# made (scripts/build.sh makes both).
set -euo pipefail
build=$(cd "${1:?usage: check.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)

for made in web/dist/index.html resources/resources/certificates/ca.crt; do
  if [ ! -f "$src/$made" ]; then
    echo "install: $made is not made yet (run scripts/build.sh); skipped"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/opt/tarnwell app"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "FAIL: cmake --install" >&2
  exit 1
fi

# --- layout ---
app="$prefix/lib/tarnwell"
for exe in bin/tarnwell lib/tarnwell/tarnwell lib/tarnwell/presence_detector \
           lib/tarnwell/networksetup lib/tarnwell/defaults lib/tarnwell/tccutil lib/tarnwell/security \
           lib/tarnwell/binaries/piper/piper.exe; do
  [ -f "$prefix/$exe" ] && [ -x "$prefix/$exe" ] || fail "$exe is not an installed program"
done
for file in lib/tarnwell/binaries/piper/en_US-hfc_female-medium.onnx \
            lib/tarnwell/gstreamer-1.0/libgsttarnwellmedia.so \
            lib/tarnwell/binaries/piper/en_US-hfc_female-medium.json \
            share/tarnwell/resources/certificates/ca.crt \
            share/applications/com.tarnwell-app.app.desktop \
            share/icons/hicolor/scalable/apps/tarnwell.svg; do
  [ -f "$prefix/$file" ] || fail "$file is missing"
done
[ -d "$app/models" ] || fail "lib/tarnwell/models is missing"
# bin/tarnwell is a relative link, so /proc/self/exe (and with it every lookup) names lib/tarnwell.
[ "$(readlink "$prefix/bin/tarnwell")" = "../lib/tarnwell/tarnwell" ] || fail "bin/tarnwell is not the link ../lib/tarnwell/tarnwell"
cmp -s "$src/tools/piper/en_US-hfc_female-medium.onnx" "$app/binaries/piper/en_US-hfc_female-medium.onnx" ||
  fail "the installed voice model differs from tools/piper"
cmp -s "$src/resources/resources/certificates/ca.crt" "$prefix/share/tarnwell/resources/certificates/ca.crt" ||
  fail "the installed root certificate differs from the resource folder's"
# The pages exactly as built: sounds/, the face-detector folder when the pages ship one, assets.
diff -r -x .tarnwell-build-stamp "$src/web/dist" "$prefix/share/tarnwell/web" >"$work/web.diff" || { cat "$work/web.diff" >&2; fail "share/tarnwell/web differs from web/dist"; }
[ -n "$(find "$prefix/share/tarnwell/web/sounds" -name '*.wav' 2>/dev/null)" ] || fail "share/tarnwell/web/sounds holds no sounds"

# --- desktop entry ---
entry="$prefix/share/applications/com.tarnwell-app.app.desktop"
if [ -f "$entry" ]; then
  grep -qxF "Exec=\"$prefix/bin/tarnwell\" %u" "$entry" || fail "Exec does not name the installed bin/tarnwell: $(grep '^Exec=' "$entry")"
  grep -qxF "MimeType=x-scheme-handler/tarnwellhq;" "$entry" || fail "the entry does not handle tarnwellhq: addresses"
  grep -qxF "Icon=tarnwell" "$entry" || fail "the entry does not name the installed icon"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "desktop-file-validate refuses the entry"
  fi
fi

# --- staged install: the entry and the link name the final prefix ---
# A path without blanks or other reserved characters is not quoted: xdg-open on a desktop it does
# not know takes the first word of Exec as the program, quotes included.
if DESTDIR="$work/stage" cmake --install "$build" --prefix /usr/local >"$work/stage.log" 2>&1; then
  staged="$work/stage/usr/local"
  grep -qxF 'Exec=/usr/local/bin/tarnwell %u' "$staged/share/applications/com.tarnwell-app.app.desktop" ||
    fail "a staged install's Exec is not the final, unquoted /usr/local/bin/tarnwell: $(grep '^Exec=' "$staged/share/applications/com.tarnwell-app.app.desktop")"
  [ -x "$staged/lib/tarnwell/tarnwell" ] && [ "$(readlink "$staged/bin/tarnwell")" = "../lib/tarnwell/tarnwell" ] ||
    fail "a staged install lacks lib/tarnwell/tarnwell or its bin/tarnwell link"
  rm -rf "$work/stage"
else
  cat "$work/stage.log" >&2
  fail "cmake --install with DESTDIR"
fi

if [ "$failures" -gt 0 ]; then
  echo "install: $failures layout check(s) failed" >&2
  exit 1
fi
echo "install: layout ok under $prefix"

# --- the installed program finds what it needs ---
export TARNWELL_INSTALL_PREFIX="$prefix" TARNWELL_BINARY="$prefix/bin/tarnwell"
bash "$src/tests/e2e/with-display.sh" node --test "$src/tests/install/installed_app.test.mjs"

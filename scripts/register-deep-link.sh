#!/usr/bin/env bash
# Registers this build's tarnwell as the handler of tarnwellhq: addresses for the current user: a
# desktop entry in $XDG_DATA_HOME/applications with MimeType x-scheme-handler/tarnwellhq, made the
# default handler with xdg-mime. Opening such an address then starts tarnwell with it; a running
# instance receives it through the single-instance hand-over. The entry has an id of its own
# (com.tarnwell-app.app.build), so it never replaces or hides the installed application's entry
# com.tarnwell-app.app (`cmake --install build --prefix ~/.local` puts that one in the same folder).
set -euo pipefail
exe=$(realpath "${1:?usage: register-deep-link.sh /path/to/tarnwell}")
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
[ "${apps#/}" != "$apps" ] || apps="$HOME/.local/share/applications"
mkdir -p "$apps"
case "$exe" in *[[:cntrl:]]*) echo "register-deep-link: refusing a path with control characters" >&2; exit 1 ;; esac
# Exec quoting: % is doubled; a path with a reserved character (a blank, a quote, \ > < ~ | & ; $ *
# ? # ( ) `) is quoted, with " ` $ \ escaped by a backslash, and the key's value escapes each
# backslash once more. A plain path stays unquoted: xdg-open without a known desktop takes the
# first word of Exec as the program, quotes included.
reserved=' "'"'"'\><~|&;$*?#()`'
if [[ "$exe" == *["$reserved"]* ]]; then
  q=${exe//\\/\\\\}; q=${q//\"/\\\"}; q=${q//\`/\\\`}; q=${q//\$/\\\$}; q=${q//%/%%}; q="\"${q//\\/\\\\}\""
else
  q=${exe//%/%%}
fi
entry="$apps/com.tarnwell-app.app.build.desktop"
tmp=$(mktemp "$apps/.com.tarnwell-app.app.build.desktop.XXXXXX")
cat > "$tmp" <<DESKTOP
[Desktop Entry]
Type=Application
Version=1.0
Name=TarnwellApp (build)
Exec=$q %u
Terminal=false
NoDisplay=true
MimeType=x-scheme-handler/tarnwellhq;
DESKTOP
chmod 0644 "$tmp"
mv -f "$tmp" "$entry"
command -v update-desktop-database >/dev/null && update-desktop-database "$apps" >/dev/null 2>&1 || true
command -v xdg-mime >/dev/null && xdg-mime default com.tarnwell-app.app.build.desktop x-scheme-handler/tarnwellhq || true

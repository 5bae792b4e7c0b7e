#!/usr/bin/env bash
# tests/desktop_testmodus_wine.sh WINE-LAUF PROGRAMM.exe PREFIX
#   PREFIX: the build's Wine prefix, unless TARNELLO_WINEPREFIX names one
# The Windows `tarnello_desktop.exe --test` under Wine on the test
# environment's X display: the overlay appears in the bottom-right corner,
# shows the test picture in its copper frame, disappears, and the program
# ends by itself with 0. Runs on Linux (not through the emulator) and reads
# Wine's X window back with xwininfo and xwd, as the Linux test does with
# Xlib.
set -euo pipefail
wine_lauf="$1"
programm="$2"
export TARNELLO_WINEPREFIX="${TARNELLO_WINEPREFIX:-$3}"

ordner="$(mktemp -d "${TMPDIR:-/tmp}/desktop_testmodus_wine.XXXXXX")"
pid=""
aufraeumen() {
  [ -z "$pid" ] || kill -9 "$pid" 2>/dev/null || true
  rm -rf "$ordner"
}
trap aufraeumen EXIT
fehler=0
pruefe() {  # pruefe TEXT BEDINGUNG...
  local text="$1"
  shift
  if ! "$@"; then
    echo "FEHLER: $text" >&2
    fehler=1
  fi
}

cat >"$ordner/konfig.json" <<'JSON'
{"geraet_id": "pc-test", "name": "Wohnzimmer", "rang": 1, "kameras": [
  {"id": "tuer", "name": "Haustuer", "ip": "127.0.0.1", "port": 8000, "profil_id": "generic",
   "benutzer": "admin", "stream_uri": "rtsp://127.0.0.1:8554/s"}], "partner_ips": []}
JSON
# Wine sees the Linux root as drive Z:.
konfig_win="Z:$(printf '%s' "$ordner/konfig.json" | tr / '\\')"

# The log lies in the prefix's profile and outlives each run: only what
# this run appended counts.
log="$(find "$TARNELLO_WINEPREFIX/drive_c/users" -path '*/AppData/Local/Tarnello/log.txt' 2>/dev/null | head -n1 || true)"
log_vorher=0
[ -z "$log" ] || log_vorher="$(stat -c %s "$log")"

jetzt() { date +%s.%N; }
beginn="$(jetzt)"
"$wine_lauf" "$programm" --test --konfig "$konfig_win" >"$ordner/aus.txt" 2>&1 &
pid=$!

# Map state and geometry of Wine's X window of the overlay, found by its title.
geometrie() {
  xwininfo -name Tarnello 2>/dev/null |
    awk '/Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4}
         /Width:/ {b=$2} /Height:/ {h=$2} /Map State:/ {m=$3}
         END {if (m == "") exit 1; print m, x, y, b, h}'
}

an="" aus="" platz="" foto=""
frist=$(awk -v b="$beginn" 'BEGIN {printf "%.3f", b + 120}')
while kill -0 "$pid" 2>/dev/null; do
  t="$(jetzt)"
  awk -v t="$t" -v f="$frist" 'BEGIN {exit !(t > f)}' && break
  if g="$(geometrie)"; then
    set -- $g
    if [ "$1" = IsViewable ] && [ -z "$an" ]; then an="$t"; platz="$2 $3 $4 $5"; fi
    if [ "$1" != IsViewable ] && [ -n "$an" ] && [ -z "$aus" ]; then aus="$t"; fi
    # Once it has shown for a while, its picture has been painted.
    if [ "$1" = IsViewable ] && [ -n "$an" ] && [ -z "$foto" ] &&
       awk -v t="$t" -v a="$an" 'BEGIN {exit !(t - a > 2)}'; then
      xwd -root -silent >"$ordner/bild.xwd"
      foto="$2 $3 $4 $5"
    fi
  elif [ -n "$an" ] && [ -z "$aus" ]; then
    aus="$t"  # the X window is gone altogether
  fi
  sleep 0.1
done
code=0
if kill -0 "$pid" 2>/dev/null; then
  echo "FEHLER: Programm nach 120 s nicht beendet" >&2
  fehler=1
else
  wait "$pid" || code=$?
fi
ende="$(jetzt)"
pid=""

sekunden() { awk -v t="$1" -v b="$beginn" 'BEGIN {printf "%.2f", t - b}'; }
mindestens() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a >= b)}'; }
pruefe "Programm endet mit 0 (war $code): $(cat "$ordner/aus.txt")" [ "$code" = 0 ]
pruefe "kein Overlay erschienen" [ -n "$an" ]
pruefe "Overlay nicht verschwunden" [ -n "$aus" ]
if [ -n "$an" ] && [ -n "$aus" ]; then
  # Coarse order only: shown after the 3 s mark, hidden after the 23 s
  # mark, the program's end after that.
  pruefe "gezeigt nach $(sekunden "$an") s, vor 3 s" mindestens "$(sekunden "$an")" 3
  pruefe "versteckt nach $(sekunden "$aus") s, vor 23 s" mindestens "$(sekunden "$aus")" 23
  pruefe "Programm endete vor dem Verstecken" mindestens "$ende" "$aus"
fi
# 1920x1080, bottom right, 40 %: 774x438 at (1114, 610).
pruefe "Platz $platz statt 1114 610 774 438" [ "$platz" = "1114 610 774 438" ]

pruefe "kein Bild genommen" [ -n "$foto" ]
if [ -n "$foto" ]; then
  # The picture: copper frame of the window, the test picture's own copper
  # frame inside it, its dark ground, and copper text in the middle.
  if ! befund="$(python3 - "$ordner/bild.xwd" $foto <<'PY'
import struct, sys
pfad, x0, y0, b, h = sys.argv[1], *map(int, sys.argv[2:6])
d = open(pfad, "rb").read()
kopf = struct.unpack(">25I", d[:100])
(groesse, _, format_, tiefe, breite, hoehe, _, reihenfolge, _, _, _, bits, zeile,
 _, rot, gruen, blau, _, _, farben) = kopf[:20]
if format_ != 2 or bits not in (24, 32):
    sys.exit(f"unerwartetes xwd-Format {format_}/{bits}")
schritt = bits // 8
daten = d[groesse + farben * 12:]
def kanal(p, maske):
    schub = (maske & -maske).bit_length() - 1
    return (p & maske) >> schub
def pixel(px, py):
    o = (y0 + py) * zeile + (x0 + px) * schritt
    p = int.from_bytes(daten[o:o + schritt], "big" if reihenfolge else "little")
    return (kanal(p, rot), kanal(p, gruen), kanal(p, blau))
kupfer = (200, 116, 58)
fehler = []
for name, (px, py), soll in [("Rahmen", (1, h // 2), kupfer),
                             ("Rahmen des Testbilds", (3 + 1, h // 3), kupfer),
                             ("Grund des Testbilds", (3 + 20, h // 3), (38, 38, 38))]:
    if pixel(px, py) != soll:
        fehler.append(f"{name} {pixel(px, py)} statt {soll}")
mitte = [pixel(px, py) for py in range(h // 2 - 20, h // 2 + 21) for px in range(b // 4, 3 * b // 4)]
if mitte.count(kupfer) <= 100:
    fehler.append(f'kein "Tarnello Test" in der Mitte ({mitte.count(kupfer)} Kupferpunkte)')
if len(set(mitte)) <= 2:
    fehler.append(f"Mitte einfarbig: {sorted(set(mitte))}")
print("; ".join(fehler))
sys.exit(1 if fehler else 0)
PY
)"; then
    echo "FEHLER: $befund" >&2
    fehler=1
  fi
fi

neu=""
log="$(find "$TARNELLO_WINEPREFIX/drive_c/users" -path '*/AppData/Local/Tarnello/log.txt' 2>/dev/null | head -n1 || true)"
[ -z "$log" ] || neu="$(tail -c +"$((log_vorher + 1))" "$log")"
enthaelt() { grep -qE -- "$1" <<<"$neu"; }
pruefe "Startzeile der DPI-Awareness fehlt im Log: $neu" enthaelt ' tarnello DPI-Awareness \(Per-Monitor v2\) gesetzt: (ja|nein)$'
pruefe "Einblendung an fehlt im Log" enthaelt ' tarnello\.overlay Einblendung an \(bewegung\)$'
pruefe "Einblendung aus fehlt im Log" enthaelt ' tarnello\.overlay Einblendung aus$'

[ "$fehler" = 0 ] && echo "Testbild unten rechts gezeigt und wieder versteckt; Ende mit 0"
exit "$fehler"

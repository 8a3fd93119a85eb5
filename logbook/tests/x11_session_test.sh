#!/bin/bash
# The program on a real X server, as a user drives it: kardilog-init, then
# kardilog; a click on "Nouveau", one on "Valider", one on "Quitter" answered
# with Alt+O ("&Oui"). The process must end by itself and the measurement be
# in the file, as dbfread reads it. Run under xvfb-run by ctest.
set -euo pipefail
init=$1 kardilog=$2
work=$(mktemp -d)
trap 'rm -rf "$work"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true' EXIT
export XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
"$init" >/dev/null
"$kardilog" & pid=$!
win=
for _ in $(seq 100); do
  win=$(xdotool search --name '^KARDILOG 1.3$' 2>/dev/null | head -1 || true)
  [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || { echo "the main window did not appear"; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$win")"
[ "$WIDTH" = 792 ] && [ "$HEIGHT" = 566 ] || { echo "window is ${WIDTH}x${HEIGHT}"; exit 1; }
sleep 0.5
click() { xdotool mousemove $((X + $1)) $((Y + $2)) click 1; sleep 0.4; }
click 434 34   # Nouveau
click 434 34   # Valider (same place)
click 757 34   # Quitter: asks
# On a loaded machine the question can appear late: answer it once it is
# there, and again while the program still runs (a key sent before the dialog
# had the focus is lost).
for _ in $(seq 100); do
  xdotool search --name '^Confirmation$' >/dev/null 2>&1 && break
  sleep 0.1
done
for _ in $(seq 20); do
  kill -0 "$pid" 2>/dev/null || break
  xdotool key alt+o
  for _ in $(seq 10); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
done
if kill -0 "$pid" 2>/dev/null; then echo "the program did not quit"; exit 1; fi
wait "$pid"; pid=
/usr/bin/python3 - "$XDG_DATA_HOME/Kardilog/Kardilog.dbf" <<'PY'
import datetime, sys, dbfread
rows = list(dbfread.DBF(sys.argv[1]))
assert len(rows) == 1, rows
r = rows[0]
assert r['DATE'] == datetime.date.today(), r
assert len(r['HEURE']) == 8 and r['HEURE'][2] == ':' and r['HEURE'][5] == ':', r
assert r['PAS'] is None and r['PAD'] is None and r['POULS'] is None, r
PY
echo ok

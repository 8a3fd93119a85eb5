#!/usr/bin/env bash
# Until the logbook window exists, `make run` shows the engine at work: it
# creates a small measurement-like table in the build folder, fills it through
# the engine and prints it with dbftool.
set -euo pipefail
build=${1:-build}
tool="$build/tools/dbftool"
demo="$build/demo"
mkdir -p "$demo"
rm -f "$demo"/mesures.*
"$tool" create "$demo/mesures.dbf" --level 4 DATE:D HEURE:C:8 PAS:N:3 PAD:N:3 POULS:N:3 NOTE:M
if "$tool" import --help >/dev/null 2>&1; then
  printf 'DATE,HEURE,PAS,PAD,POULS,NOTE\n2026-12-01,08:15:00,128,82,67,"Au réveil, calme"\n2026-12-01,20:40:00,141,91,72,\n2026-12-02,08:05:00,122,79,64,Après café\n' \
    | "$tool" import "$demo/mesures.dbf" -
fi
echo "== dbftool info $demo/mesures.dbf"
"$tool" info "$demo/mesures.dbf"
echo
echo "== dbftool dump $demo/mesures.dbf"
"$tool" dump "$demo/mesures.dbf"

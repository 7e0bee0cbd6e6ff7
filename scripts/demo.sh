#!/usr/bin/env bash
# A short tour on this machine only: starts the development cloud service and the agent
# with fresh data, creates an account (reading the e-mailed code from the service's log),
# sets up the computer, shares a sample folder, waits for indexing and searches it, all
# through qmhctl; pairs a simulated phone (qmh-phone) with the QR text that "qmhctl pair"
# shows; the phone then browses, searches, downloads, uploads, renames and deletes over
# WebRTC on loopback, each step followed by the agent's log lines it caused; then both
# are stopped.
set -euo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/world.sh"

agent_pid=""; cloud_pid=""; events_pid=""; pair_pid=""
cleanup() {
  [ -n "$events_pid" ] && kill "$events_pid" 2>/dev/null || true
  stop "$pair_pid"; stop "$agent_pid"; stop "$cloud_pid"
  rm -rf "$demo"
}
trap cleanup EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

make_docx() {  # make_docx FILE TEXT: a minimal word processor document holding TEXT
  local parts; parts=$(mktemp -d "$demo/docx-XXXXXX")
  mkdir -p "$parts/_rels" "$parts/word"
  cat >"$parts/[Content_Types].xml" <<'XML'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>
XML
  cat >"$parts/_rels/.rels" <<'XML'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>
XML
  printf '%s\n%s%s%s\n' '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' \
    '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>' \
    "$2" '</w:t></w:r></w:p></w:body></w:document>' >"$parts/word/document.xml"
  (cd "$parts" && zip -qX -r "$1" '[Content_Types].xml' _rels word)
  rm -rf "$parts"
}
make_pdf() {  # make_pdf FILE TEXT: a one-page PDF holding TEXT (ASCII)
  printf '%%!PS\n/Helvetica findfont 14 scalefont setfont\n72 720 moveto (%s) show\nshowpage\n' "$2" |
    ps2pdf - "$1"
}

step "Starting the development cloud service (qmh-cloud, loopback only)"
start_cloud
echo "qmh-cloud answers on $url"

step "Starting qmh-agent (data: $demo/data, socket: $QMH_PIPE)"
start_agent
ctl status

step "Following the agent's events in the background (qmhctl events)"
"${as_user[@]}" "$ctl" events >"$demo/events.txt" 2>&1 &
events_pid=$!

password="demo-haslo-2026"
step "qmhctl register anna@example.com (names and password from standard input)"
printf 'Anna\nNowak\n%s\n%s\n' "$password" "$password" | ctl register anna@example.com

code=$(mail_code anna@example.com)
step "qmhctl verify $code (the code from the service's log)"
printf '%s\n' "$password" | ctl verify "$code"

step "qmhctl setup 'Komputer demo'"
printf '%s\n' "$password" | ctl setup Komputer demo

share="$demo/Dom"
step "Making a sample folder: $share"
mkdir -p "$share/Wakacje 2024" "$share/Dokumenty"
vips black "$share/Wakacje 2024/Morze-Bałtyckie.jpg" 640 480 2>/dev/null || printf 'demo' >"$share/Wakacje 2024/Morze-Bałtyckie.jpg"
vips black "$share/Wakacje 2024/plaża_zachód.png" 320 240 2>/dev/null || printf 'demo' >"$share/Wakacje 2024/plaża_zachód.png"
printf 'Lista zakupów: chleb, mleko, jabłka\n' >"$share/Dokumenty/zakupy.txt"
printf 'Umowa najmu mieszkania\n' >"$share/Dokumenty/umowa-najmu.txt"
# Two documents whose names say nothing of what is inside: a word processor file (a ZIP
# of XML parts) and a PDF, both mentioning a pelican.
make_docx "$share/Dokumenty/notatki.docx" "Obserwacje ptaków nad zalewem: pelikan różowy, czaple."
make_pdf "$share/Dokumenty/skan-0042.pdf" "Zoo Gdansk, bilet rodzinny: pelikan i flamingi."
find "$share" -type f | sed "s|$share/|  |"

step "qmhctl share $share"
ctl share "$share"

step "Waiting for the index"
indexed() {
  ctl --json status | grep -q '"running":true' && return 1
  ctl --json status | grep -Eq '"folder_files":\{"[^"]+":6\}'
}
wait_for 30 indexed
ctl status

step "qmhctl search wakacje morze   (words of folder and file names, without diacritics)"
ctl search wakacje morze
step "qmhctl search umowa"
ctl search umowa
step "qmhctl search pelikan   (a word found only inside the .docx and the .pdf)"
texts_indexed() { [ "$(ctl search pelikan | grep -c -E 'notatki.docx|skan-0042.pdf')" = 2 ]; }
wait_for 30 texts_indexed
ctl search pelikan

step "qmhctl permissions"
ctl permissions

step "qmh-phone login anna@example.com   (a simulated phone joins the account)"
printf '%s\n' "$password" | phone login anna@example.com --name "Telefon Anny"

step "qmhctl pair   (in the background: the QR code, its text, then what the phone does)"
"${as_user[@]}" "$ctl" pair >"$demo/pair.txt" 2>&1 &
pair_pid=$!
wait_for 10 grep -q 'qmh1://pair?' "$demo/pair.txt" || { cat "$demo/pair.txt"; exit 1; }
cat "$demo/pair.txt"
qr=$(grep -o 'qmh1://pair?[^[:space:]]*' "$demo/pair.txt" | head -1)

step "qmh-phone pair QR-TEXT   (the account password on standard input)"
printf '%s\n' "$password" | phone pair "$qr"
wait "$pair_pid" || { echo "demo: qmhctl pair did not end with the phone paired" >&2; cat "$demo/pair.txt"; exit 1; }
pair_pid=""
step "What qmhctl pair reported after its code"
sed -n '/^valid for\|^ważny jeszcze/,$p' "$demo/pair.txt" | sed 's/^/  /'

step "qmhctl phones"
ctl phones
step "qmh-phone status"
phone status

log="$demo/data/logs/agent.log"
seen=$(wc -l <"$log")
new_log() {  # the agent's log lines since the last call
  local now; now=$(wc -l <"$log")
  if [ "$now" -gt "$seen" ]; then
    printf '  agent log:\n'; sed -n "$((seen + 1)),${now}p" "$log" | sed 's/^/    /'
  fi
  seen=$now
}
logged_since_seen() { sed -n "$((seen + 1)),\$p" "$log" | grep -q "$1"; }
phone_do() {  # phone_do ARGS...: one file command of the phone, then the agent's log lines
  phone -bind 127.0.0.1 "$@"
  wait_for 5 logged_since_seen 'rozłączony' || true
  new_log
}

step "qmh-phone folders   (WebRTC on loopback, Noise, then the file requests)"
phone_do folders
step "qmh-phone ls Dom"
phone_do ls Dom
step "qmh-phone ls Dom Dokumenty"
phone_do ls Dom Dokumenty
step "qmh-phone search pelikan   (the word inside the .docx and the .pdf)"
phone_do search pelikan
step "qmh-phone get Dom Dokumenty/skan-0042.pdf"
phone_do get Dom Dokumenty/skan-0042.pdf "$demo/skan.pdf"
sha256sum "$share/Dokumenty/skan-0042.pdf" "$demo/skan.pdf" | sed 's/^/  /'
[ "$(sha256sum <"$share/Dokumenty/skan-0042.pdf")" = "$(sha256sum <"$demo/skan.pdf")" ] && echo "  checksums match"

step "qmh-phone put Dom Dokumenty lista.txt   (refused: the owner has not allowed uploads)"
printf 'Lista z telefonu: kawa, herbata\n' >"$demo/lista.txt"
phone_do put Dom Dokumenty "$demo/lista.txt" || echo "  (exit status $?)"
step "qmhctl permissions --upload on --rename on --delete on"
ctl permissions --upload on --rename on --delete on
step "qmh-phone put Dom Dokumenty lista.txt"
phone_do put Dom Dokumenty "$demo/lista.txt"
step "qmh-phone mv Dom Dokumenty/lista.txt lista-zakupow.txt"
phone_do mv Dom Dokumenty/lista.txt lista-zakupow.txt
step "qmh-phone rm Dom Dokumenty/lista-zakupow.txt   (into the hidden trash, nothing is lost)"
phone_do rm Dom Dokumenty/lista-zakupow.txt
step "The trash record the deletion left"
wait_for 5 grep -q '^trashed ' "$demo/events.txt" || true
grep '^trashed ' "$demo/events.txt" | sed 's/^/  event: /'
find "$share/.Quillmere-kosz" -type f | sed "s|$share/|  |"
cat "$share"/.Quillmere-kosz/*/.qmh-items 2>/dev/null | sed 's/^/  .qmh-items: /'

kill "$events_pid" 2>/dev/null || true; wait "$events_pid" 2>/dev/null || true; events_pid=""
step "Events the agent sent meanwhile"
sed 's/^/  /' "$demo/events.txt"

step "Stopping the agent and the cloud service (SIGTERM)"
stop "$agent_pid"; agent_pid=""
stop "$cloud_pid"; cloud_pid=""
echo "both stopped"

step "The agent's log ($demo/data/logs/agent.log)"
cat "$demo/data/logs/agent.log"

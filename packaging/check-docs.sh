#!/bin/bash
# Checks the man pages (no groff or man warnings, the release's version in .TH) and
# the qmhctl bash completion (its answers, with bash-completion loaded and without).
# Needs groff-base; man-db and bash-completion are used when installed.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
completion=$here/bash-completion/qmhctl
bash_completion=/usr/share/bash-completion/bash_completion
failures=0

fail() {
    echo "check-docs: FAIL: $*" >&2
    failures=$((failures + 1))
}

if ! command -v groff >/dev/null; then
    echo "check-docs: groff is missing (apt-get install groff-base)" >&2
    exit 2
fi

export LC_ALL=C.UTF-8

version=$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' "$root/src/ui/backend.h")
[[ -n $version ]] || fail "no kVersion in src/ui/backend.h to compare the pages with"

pages=("$here"/man/*.[1-8])
[[ -e ${pages[0]} ]] || fail "no man pages in $here/man"
for page in "${pages[@]}"; do
    [[ -e $page ]] || continue
    name=$(basename "$page")
    out=$(groff -k -man -Tutf8 -ww -z -rLL=80n "$page" 2>&1)
    [[ -z $out ]] || fail "$name: groff: $out"
    # What lintian runs; man-db also checks the page as a whole file.
    if command -v man >/dev/null; then
        out=$(MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
        [[ -z $out ]] || fail "$name: man: $out"
    fi
    grep -q "^\.TH .* \"Quillmere Home $version\"" "$page" ||
        fail "$name: .TH does not name \"Quillmere Home $version\""
done

# Completes LINE (its last word is the one being completed) as readline would hand it
# over: words split at blanks, "=" and ":" words of their own.
complete_line() {
    local with_library=$1 line=$2 dir=$3
    bash --norc --noprofile -c '
        with_library=$1 library=$2 completion=$3 line=$4
        cd "$5" || exit 1
        if [[ $with_library == yes ]]; then
            source "$library" || exit 1
            declare -F _init_completion >/dev/null || { echo "no _init_completion" >&2; exit 1; }
        fi
        source "$completion" || exit 1
        COMP_WORDS=()
        for w in $line; do
            while [[ $w =~ ^([^=:]*)([=:]+)(.*)$ ]]; do
                [[ -n ${BASH_REMATCH[1]} ]] && COMP_WORDS+=("${BASH_REMATCH[1]}")
                COMP_WORDS+=("${BASH_REMATCH[2]}")
                w=${BASH_REMATCH[3]}
            done
            [[ -n $w ]] && COMP_WORDS+=("$w")
        done
        [[ $line == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$line
        COMP_POINT=${#line}
        COMPREPLY=()
        _qmhctl qmhctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        # Blanks inside an answer are escaped, so "a b" and "a" "b" differ.
        ((${#COMPREPLY[@]} == 0)) && { echo; exit 0; }
        printf -v out "%q " "${COMPREPLY[@]}"
        echo "${out% }"
    ' check "$with_library" "$bash_completion" "$completion" "$line" "$dir"
}

# line (the trailing blank matters) | the expected answers, in order
cases=(
    "qmhctl sh|share"
    "qmhctl permissions --delete |on off"
    "qmhctl |status register verify resend login setup share permissions search pair phones remove-phone call events"
    "qmhctl --|--pipe --json --help"
    "qmhctl --json rem|remove-phone"
    "qmhctl --pipe /nowhere st|status"
    "qmhctl --pipe=/nowhere p|permissions pair phones"
    "qmhctl --pipe su|sub suffix.txt"
    "qmhctl permissions --upload=o|on off"
    "qmhctl permissions --delete on --|--rename --upload"
    "qmhctl permissions --delete=on --rename off |--upload"
    "qmhctl share --|--none --pipe --json --help"
    "qmhctl share su|sub"
    "qmhctl share my|my\\ dir"
    "qmhctl share sub:r|"
    "qmhctl share sub:ro su|sub"
    "qmhctl share --none |"
    "qmhctl remove-phone Pixel --|--block"
    "qmhctl remove-phone Pixel --block --|"
    "qmhctl status --|--pipe --json --help"
)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/sub" "$scratch/my dir"
touch "$scratch/suffix.txt"

modes=(no)
if [[ -r $bash_completion ]]; then
    modes+=(yes)
else
    echo "check-docs: note: bash-completion is not installed; completion checked without it only" >&2
fi
for mode in "${modes[@]}"; do
    for c in "${cases[@]}"; do
        line=${c%%|*}
        want=${c#*|}
        if ! got=$(complete_line "$mode" "$line" "$scratch" 2>&1); then
            fail "completion (bash-completion: $mode): \"$line\": $got"
        elif [[ $got != "$want" ]]; then
            fail "completion (bash-completion: $mode): \"$line\" gave \"$got\", expected \"$want\""
        fi
    done
done

if ((failures > 0)); then
    echo "check-docs: $failures check(s) failed" >&2
    exit 1
fi
echo "check-docs: ${#pages[@]} man pages and ${#cases[@]} completions (bash-completion: ${modes[*]}) are fine"

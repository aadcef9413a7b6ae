#!/usr/bin/env bash
# The manual page and the bash completion written from gaugehost's help: every command has
# its section, the exit statuses are told, the completion offers the commands and each
# command's own options (and no other's), and the page renders without a warning where man
# is installed.
#   command_docs_test.sh GAUGEHOST.1 GAUGEHOST.bash
set -u
man_page=$1 completion=$2
failed=0
fail() {
    echo "FAIL $*"
    failed=1
}
for section in inspect run render serve bench test; do
    grep -q "^\.SS $section\$" "$man_page" || fail "the page has no section for $section"
done
grep -q '^\.SH EXIT STATUS$' "$man_page" || fail "the page tells no exit status"

# shellcheck disable=SC1090
source "$completion"
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _gaugehost
    echo "${COMPREPLY[*]}"
}
[ "$(complete_words gaugehost te)" = test ] || fail "te does not complete to test"
[ "$(complete_words gaugehost run --scr)" = --script ] || fail "run --scr is not --script"
[ "$(complete_words gaugehost render --ou)" = --out ] || fail "render --ou is not --out"
[ -z "$(complete_words gaugehost inspect --wav)" ] || fail "inspect offers --wav-out"

if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$man_page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man warns: $warnings"
fi
[ $failed = 0 ] && echo "the manual page and the completion hold"
exit $failed

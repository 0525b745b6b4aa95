#!/bin/sh
# SPDX-License-Identifier: MIT
# The man page's synopsis and the bash completion offer exactly the options
# the program parses: each command's options are read from its own --help
# (CLI11 prints what it was given), so neither can drift from the parser.
#   options_agree.sh Q7_UPGRADE_CLI MAN_PAGE_SCD COMPLETION
set -u
cli=$1
man=$2
completion=$3
failed=0

# The long options a command's help lists (-h,--help aside; hidden ones are not listed).
# A command may be two words: "history report".
parsed() {
    # shellcheck disable=SC2086
    "$cli" $1 --help | sed -n 's/^  \(-[a-z],\)\{0,1\}\(--[a-z0-9-]*\).*/\2/p' | grep -v -x -- '--help' | sort -u
}

# The options in the man page's synopsis of a command: from "*q7-upgrade-cli CMD*" to the next blank line.
synopsis() {
    awk -v head="*q7-upgrade-cli $1*" 'index($0, head) == 1 { on = 1 } on && /^$/ { exit } on' "$man" |
        grep -o -- '\*--[a-z0-9-]*\*\|\*-q\*' | tr -d '*' | sed 's/^-q$/--quiet/' | sort -u
}

# The options the completion offers after a command: its "CMD) opts='...'" line ("history-report" for two words).
completed() {
    sed -n "s/^ *$(echo "$1" | tr ' ' '-')) opts='\\([^']*\\)'.*/\\1/p" "$completion" | tr ' ' '\n' | grep -- '^--' | sort -u
}

for command in list version upgrade station history "history report" "history attention"; do
    want=$(parsed "$command")
    if [ -z "$want" ]; then
        echo "FAIL $command: no options read from its help"
        failed=1
        continue
    fi
    # Each is also described in the man page's text, as "*--option*" at a line's start.
    for option in $want; do
        grep -q -- "^\*$option\*\|^\*-[a-z]\*, \*$option\*" "$man" || {
            echo "FAIL $command: $option is not described in the man page"
            failed=1
        }
    done
    for source in synopsis completed; do
        got=$($source "$command")
        if [ "$got" != "$want" ]; then
            echo "FAIL $command: the $source options differ from the parser's"
            echo "  parser:   $(echo $want)"
            echo "  $source: $(echo $got)"
            failed=1
        fi
    done
done
[ "$failed" = 0 ] && echo "man page synopsis and completion agree with the parser"
exit "$failed"

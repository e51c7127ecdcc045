#!/usr/bin/env bash
# The three places that list the command line agree: what `vostrel -h` prints, the manual page's
# OPTIONS and the README's command line. The manual page names each option with the help text
# that -h prints for it, and adds -h/-help; the README's block shows every option -h knows.
#   flags_test.sh VOSTREL SOURCE_DIR
set -uo pipefail
vostrel="$1"
source_dir="$2"
page="$source_dir/packaging/vostrel.1.in"
readme="$source_dir/README.md"
fail() { echo "FAIL: $*"; exit 1; }

usage=$("$vostrel" -h 2>&1 >/dev/null)
[[ $? -eq 0 ]] || fail "vostrel -h did not exit 0"
# "  -name[ string]" then "    <tab>help", per option.
help_flags=$(sed -n 's/^  -\([a-z-]*\).*/-\1/p' <<<"$usage" | sort)
[[ -n "$help_flags" ]] || fail "vostrel -h listed no option: $usage"

# The tag line after each .TP of the OPTIONS section: ".B \-name", ".BI \-name ...",
# ".BR \-h ", " \-help".
options=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$page")
page_flags=$(awk '/^\.TP/ { getline; print }' <<<"$options" | sed 's/\\-/-/g' |
             grep -o -- '-[a-z][a-z-]*' | sort -u)
expected_page=$(printf '%s\n' $help_flags -h -help | sort -u)
[[ "$page_flags" == "$expected_page" ]] ||
  fail "the manual page lists $(echo $page_flags), -h lists $(echo $help_flags) (and -h, -help)"

# Each option's help text as -h prints it, in the manual page's entry for that option.
while IFS= read -r flag; do
  text=$(awk -v flag="$flag" '$1 == flag { getline; sub(/^    \t/, ""); print; exit }' <<<"$usage")
  entry=$(awk -v flag="$flag" '
            /^\.TP/ { getline; gsub(/\\-/, "-"); on = ($2 == flag); next }
            on' <<<"$options")
  [[ -n "$text" && "$entry" == *"prints: $text"* ]] ||
    fail "the manual page's $flag does not quote its help text \"$text\""
done <<<"$help_flags"

# The README: the block of its "Command line" section, one "vostrel -name" line per option.
section=$(sed -n '/^## Command line/,/^## /p' "$readme")
readme_flags=$(awk '/^```/ { inside = !inside; next } inside' <<<"$section" |
               grep -o -- '^vostrel -[a-z-]*' | sed 's/^vostrel //' | sort -u)
[[ "$readme_flags" == "$help_flags" ]] ||
  fail "the README lists $(echo $readme_flags), -h lists $(echo $help_flags)"
grep -q -- '`-h`' <<<"$section" || fail "the README's command line does not mention -h"
echo "PASS: $(echo $help_flags) (and -h, -help) in all three"

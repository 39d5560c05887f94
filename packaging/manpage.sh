#!/usr/bin/env bash
# Writes a manual page from a program's own --help texts, so that the two
# never disagree.
#   packaging/manpage.sh OUTPUT NAME VERSION "SUMMARY" PROGRAM [SUBCOMMAND...]
# The page holds PROGRAM --help and, for each SUBCOMMAND, PROGRAM SUBCOMMAND
# --help: usage lines become the synopsis, "  --flag ARG   text" and
# "  word   text" lines become tagged paragraphs, "heading:" lines sections.
set -euo pipefail
output=$1 name=$2 version=$3 summary=$4 program=$5
shift 5

# roff: backslashes and leading dots or quotes escaped, minus signs as such.
to_roff() {
  awk -v section="$1" '
    function esc(text) {
      gsub(/\\/, "\\e", text)
      gsub(/-/, "\\-", text)
      if (text ~ /^[.\x27]/) text = "\\&" text
      return text
    }
    function heading(text) { print ".SH " toupper(text) }
    BEGIN { usage = 0 }
    /^usage: / {
      heading(section == "" ? "synopsis" : section)
      print ".nf"
      sub(/^usage: /, "")
      print esc($0)
      usage = 1
      next
    }
    usage && /^       / { sub(/^ +/, ""); print esc($0); next }
    usage { print ".fi"; usage = 0; if (section == "") heading("description") }
    /^[a-z][a-z ]*:$/ { sub(/:$/, ""); heading($0); next }
    /^  [^ ].*  / {
      line = $0
      sub(/^  /, "", line)
      tag = line
      sub(/  .*$/, "", tag)
      text = substr(line, length(tag) + 1)
      sub(/^ +/, "", text)
      print ".TP"
      print ".B " esc(tag)
      print esc(text)
      next
    }
    /^ +/ { sub(/^ +/, ""); print esc($0); next }
    { print esc($0) }
    END { if (usage) print ".fi" }
  '
}

{
  echo ".TH $(tr '[:lower:]' '[:upper:]' <<<"$name") 1 \"\" \"$name $version\" \"User Commands\""
  echo ".SH NAME"
  echo "$name \\- $summary"
  "$program" --help | to_roff ""
  for command in "$@"; do
    "$program" "$command" --help | to_roff "$command options"
  done
  echo ".SH SEE ALSO"
  echo "The help page help.html installed beside the program."
} >"$output.tmp"
mv "$output.tmp" "$output"

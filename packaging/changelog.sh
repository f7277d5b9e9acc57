#!/bin/sh
# A Debian changelog from NEWS: one entry for every version heading (a line such as "0.9.0"),
# its items wrapped anew to 80 columns, as Debian's changelogs are.  Sections headed otherwise
# ("## Unreleased") are not in a released package and are left out.
#   packaging/changelog.sh NEWS PACKAGE MAINTAINER DATE >changelog
set -eu
[ $# -eq 4 ] || { echo "usage: changelog.sh NEWS PACKAGE MAINTAINER DATE" >&2; exit 2; }
awk -v pkg="$2" -v maint="$3" -v date="$4" '
  # The paragraph being gathered: its words, its first line'"'"'s lead ("  * ") and the lead
  # of the lines after it ("    ").
  function flush(   n, i, w, line) {
    if (text == "") return
    while (blank > 0) { print ""; blank-- }
    n = split(text, w, " ")
    line = lead
    for (i = 1; i <= n; i++) {
      if (line != lead && length(line) + 1 + length(w[i]) > 80) {
        print line
        line = rest
      }
      line = (line == lead || line == rest) ? line w[i] : line " " w[i]
    }
    print line
    text = ""
    lines++
  }
  function close_entry() {
    flush()
    if (open) printf "\n -- %s  %s\n", maint, date
    open = 0
    blank = 0
    lines = 0
  }
  /^(## )?[0-9]+(\.[0-9]+)+[ \t]*$/ {
    close_entry()
    v = $0
    sub(/^## /, "", v)
    sub(/[ \t]+$/, "", v)
    if (entries) print ""
    printf "%s (%s) unstable; urgency=medium\n\n", pkg, v
    open = 1
    entries++
    next
  }
  /^[^ \t]/ { close_entry(); next }
  !open { next }
  # Blank lines inside an entry stay; those before its first line and after its last go.
  /^[ \t]*$/ { flush(); if (lines) blank++; next }
  {
    match($0, /^[ \t]*/)
    indent = substr($0, 1, RLENGTH)
    body = substr($0, RLENGTH + 1)
    if (body ~ /^[*+-] /) {
      flush()
      lead = indent substr(body, 1, 2)
      rest = sprintf("%*s", length(lead), "")
      text = substr(body, 3)
    } else if (text != "" && length(indent) >= length(rest) && length(indent) > length(lead) - 2) {
      text = text " " body
    } else {
      flush()
      lead = indent
      rest = indent
      text = body
    }
  }
  END {
    close_entry()
    if (!entries) { print "changelog.sh: no version heading in NEWS" > "/dev/stderr"; exit 1 }
  }
' "$1"

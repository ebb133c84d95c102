#!/usr/bin/env bash
# Counts that tell how the house keeps: the public member functions of
# `Runtime` (distinct names, and declarations with every overload), the
# functions longer than 80 lines in vexmoor/ (longest first with -v), and the
# `catch (...)` blocks whose body holds nothing but blanks and comments.
# Needs Universal Ctags. Usage: house_counts.sh [-v] [ROOT]
set -euo pipefail
verbose=0
[ "${1:-}" = "-v" ] && { verbose=1; shift; }
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"
command -v ctags >/dev/null || { echo "house_counts: needs ctags (Universal Ctags)" >&2; exit 2; }

# Public members of class Runtime, as ctags reads the header: prototypes and
# inline definitions alike; the constructor, destructor and assignment are
# not counted.
public="$(ctags --c++-kinds=+p --fields=+naeK --language-force=c++ -o - vexmoor/runtime/runtime.hpp |
  awk -F'\t' '/class:vexmoor::Runtime(\t|$)/ && /access:public/ {print $1}' |
  grep -v -e '^Runtime$' -e '^~Runtime$' -e '^operator')"
names=$(sort -u <<<"$public" | grep -c . || true)
decls=$(grep -c . <<<"$public" || true)
printf 'Runtime public functions:  %s names (%s declarations)\n' "$names" "$decls"

# Named functions (lambdas are part of the function they sit in), with their
# length from the first line of the signature to the closing brace.
long="$(find vexmoor -name '*.cpp' -o -name '*.hpp' | sort |
  xargs ctags --c++-kinds=f --fields=+ne --language-force=c++ -o - |
  awk -F'\t' '$1 !~ /^__anon/ {
      line = ""; end = ""; scope = "";
      for (i = 4; i <= NF; i++) {
        if ($i ~ /^line:/) line = substr($i, 6);
        else if ($i ~ /^end:/) end = substr($i, 5);
        else if ($i ~ /^(class|struct|namespace):/) { scope = $i; sub(/^[a-z]+:/, "", scope) }
      }
      if (line != "" && end != "" && end - line + 1 > 80) {
        name = $1; if (scope != "") { n = split(scope, p, "::"); name = p[n] "::" $1 }
        sub(/^__anon[^:]*::/, "", name)
        printf "%5d  %s  %s:%s\n", end - line + 1, name, $2, line
      }
    }' | sort -rn)"
printf 'functions over 80 lines:   %s\n' "$(grep -c . <<<"$long" || true)"
[ "$verbose" = 1 ] && [ -n "$long" ] && printf '%s\n' "$long"

# catch (...) { } with nothing inside but white space and comments.
empty="$(find vexmoor -name '*.cpp' -o -name '*.hpp' | sort | xargs perl -0777 -ne '
  while (/catch\s*\(\s*\.\.\.\s*\)\s*\{((?:\s|\/\/[^\n]*\n|\/\*.*?\*\/)*)\}/sg) {
    my $at = substr($_, 0, $-[0]) =~ tr/\n//;
    printf "%s:%d\n", $ARGV, $at + 1;
  }')"
printf 'empty catch (...) bodies:  %s\n' "$(grep -c . <<<"$empty" || true)"
[ "$verbose" = 1 ] && [ -n "$empty" ] && printf '%s\n' "$empty"
exit 0

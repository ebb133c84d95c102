#!/usr/bin/env bash
# Counts the `catch (...)` handlers under vexmoor/ and lists those whose body
# holds nothing but white space and comments: a failure swallowed without a
# reason. The house rule is that every such handler rethrows, translates or
# logs why it may be dropped (docs/ARCHITECTURE.md, "Errors").
#
# Usage: empty_catches.sh [ROOT] [--check]
#   prints "catch (...): N, empty: M" and one FILE:LINE per empty handler;
#   with --check, exits 1 when any is empty.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
check=0
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    *) root="$arg" ;;
  esac
done
[ -d "$root/vexmoor" ] || { echo "empty_catches: no $root/vexmoor" >&2; exit 2; }
cd "$root"
mapfile -t files < <(find vexmoor -name '*.cpp' -o -name '*.hpp' | LC_ALL=C sort)
perl -0777 -e '
  my ($all, @empty) = (0);
  for my $f (@ARGV) {
    open(my $h, "<", $f) or die "$f: $!";
    local $_ = <$h>;
    while (/catch\s*\(\s*\.\.\.\s*\)\s*\{((?:\s|\/\/[^\n]*\n|\/\*.*?\*\/)*)(\})?/gs) {
      $all++;
      next unless defined $2;
      my $line = (substr($_, 0, $-[0]) =~ tr/\n//) + 1;
      push @empty, "$f:$line";
    }
  }
  printf "catch (...): %d, empty: %d\n", $all, scalar @empty;
  print "$_\n" for @empty;
  exit(@empty ? 3 : 0);
' "${files[@]}" && status=0 || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 3 ] || exit "$status"
if [ "$check" -eq 1 ] && [ "$status" -eq 3 ]; then exit 1; fi
exit 0

#!/usr/bin/env bash
# The include rule for vexmoor/: every include of the project's own headers
# names its path from the top ("vexmoor/<layer>/..."), never relative to the
# including file, and names only the file's own layer or a layer it may use,
# as the VX_DEPS_* lines of the top CMakeLists.txt say (transitively). The
# build's staged include trees catch most upward includes, but not a relative
# one (the compiler looks beside the including file first) nor one in a file
# that this platform's build leaves out.
#
# Usage: check_includes.sh [ROOT]   (ROOT holds CMakeLists.txt and vexmoor/)
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cmake_file="$root/CMakeLists.txt"
[ -f "$cmake_file" ] || { echo "check_includes: no $cmake_file" >&2; exit 2; }

# "layer: dep dep ..." for every set(VX_DEPS_<layer> ...), and the VX_LAYERS
# list, read from the whole file (an argument list may span lines).
flat="$(sed 's/#.*//' "$cmake_file" | tr '\n' ' ')"
layers="$(grep -oE 'set\(VX_LAYERS[^)]*\)' <<<"$flat" | sed -E 's/^set\(VX_LAYERS//; s/\)$//' | xargs)"
[ -n "$layers" ] || { echo "check_includes: no VX_LAYERS in $cmake_file" >&2; exit 2; }
declare -A deps=()
while read -r name rest; do
  deps[$name]="$(tr -d '"' <<<"$rest" | xargs)"
done < <(grep -oE 'set\(VX_DEPS_[A-Za-z0-9_]+[^)]*\)' <<<"$flat" \
           | sed -E 's/^set\(VX_DEPS_//; s/\)$//')

# The layers each layer may include: itself and all it reaches.
declare -A allowed=()
for layer in $layers; do
  [ -n "${deps[$layer]+x}" ] || { echo "check_includes: VX_DEPS_$layer is missing" >&2; exit 2; }
  seen=" $layer "; todo="${deps[$layer]}"
  while [ -n "${todo// /}" ]; do
    read -r dep todo <<<"$todo"
    case "$seen" in *" $dep "*) continue ;; esac
    seen+="$dep "; todo+=" ${deps[$dep]:-}"
  done
  allowed[$layer]="$seen"
done

# One "layer: allowed..." line per layer for the scan below.
map=""
for layer in $layers; do map+="$layer:${allowed[$layer]}"$'\n'; done

found="$(
  for dir in "$root"/vexmoor/*/; do
    folder="$(basename "$dir")"
    [ -n "${allowed[$folder]+x}" ] || echo "vexmoor/$folder/: a folder that is not in VX_LAYERS"
  done
  { grep -rnE --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.ipp' \
         '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "$root/vexmoor" || true; } \
  | awk -v root="$root/" -v map="$map" '
    BEGIN {
      n = split(map, rows, "\n")
      for (i = 1; i <= n; i++) if (rows[i] != "") {
        k = index(rows[i], ":"); allowed[substr(rows[i], 1, k - 1)] = substr(rows[i], k + 1)
      }
    }
    {
      # file:line:text, the file under root
      k = index($0, ":"); file = substr($0, 1, k - 1); rest = substr($0, k + 1)
      k = index(rest, ":"); line = substr(rest, 1, k - 1); text = substr(rest, k + 1)
      rel = substr(file, length(root) + 1)
      split(rel, parts, "/"); layer = parts[2]
      quoted = (text ~ /include[ \t]*"/)
      target = text
      sub(/^[ \t]*#[ \t]*include[ \t]*["<]/, "", target); sub(/[">].*$/, "", target)
      if (target !~ /^vexmoor\//) {
        # Found beside the including file (or above it): relative.
        if (quoted) printf "%s:%s: relative include \"%s\" (write it as \"vexmoor/...\")\n", rel, line, target
        next
      }
      if (("/" target "/") ~ /\/\.\.?\//) { printf "%s:%s: relative include \"%s\"\n", rel, line, target; next }
      split(target, tp, "/"); used = tp[2]
      if (index(allowed[layer], " " used " ") == 0)
        printf "%s:%s: layer %s may not include \"%s\" (it may use:%s)\n", rel, line, layer, target, allowed[layer]
    }'
)"
if [ -n "$found" ]; then
  echo "$found"
  echo "check_includes: $(wc -l <<<"$found") include(s) break the layer rule"
  exit 1
fi
echo "check_includes: every include in vexmoor/ keeps the layer rule"

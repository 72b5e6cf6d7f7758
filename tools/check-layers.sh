#!/usr/bin/env bash
# Fails when a file under src/ includes a header of a layer above its own. The layers, lowest
# first: common eventloop rtp session media analysis camera monitor app. A layer may include its own
# headers and those of the layers below it.
set -euo pipefail
cd "$(dirname "$0")/.."
layers=(common eventloop rtp session media analysis camera monitor app)
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

status=0
while IFS= read -r -d '' file; do
  own=${file#src/}
  own=${own%%/*}
  [[ -n ${rank[$own]+set} ]] || continue
  line=0
  while IFS= read -r text || [[ -n $text ]]; do
    line=$((line + 1))
    [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([a-z]+)/[^\"]*\" ]] || continue
    target=${BASH_REMATCH[1]}
    [[ -n ${rank[$target]+set} ]] || continue
    if ((rank[$target] > rank[$own])); then
      included=${text#*\"}
      echo "$file:$line: $own includes $target above it: ${included%\"*}" >&2
      status=1
    fi
  done <"$file"
done < <(find src -type f \( -name '*.h' -o -name '*.cc' \) -print0 | sort -z)

if ((status == 0)); then echo "layers: no include runs up"; fi
exit "$status"

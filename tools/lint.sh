#!/usr/bin/env bash
# Checks what a compiler does not: C++ formatting against .clang-format, the Python tools with
# pyflakes, and that no include runs up the layers. Prints each finding and fails on any.
set -uo pipefail
cd "$(dirname "$0")/.."

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files)
else
  mapfile -t files < <(find . -path ./build -prune -o -type f -print | sed 's|^\./||')
fi

cxx=()
python=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  case "$f" in
    *.cc|*.h) cxx+=("$f") ;;
    *.py) python+=("$f") ;;
    tools/*|bench/*|fuzz/*|tests/*)
      head -c 64 "$f" | head -n 1 | grep -q '^#!.*python' && python+=("$f") ;;
  esac
done

failed=0
# --Werror turns each formatting difference into a diagnostic naming file and line.
if ! clang-format --dry-run --Werror "${cxx[@]}"; then
  echo "lint: C++ not formatted; run: clang-format -i <file>" >&2
  failed=1
fi
if ! pyflakes3 "${python[@]}"; then
  echo "lint: pyflakes found problems in the Python tools" >&2
  failed=1
fi
if [ -x tools/check-layers.sh ] && ! tools/check-layers.sh; then
  failed=1
fi
if [ "$failed" = 0 ]; then
  echo "lint: ${#cxx[@]} C++ files formatted, ${#python[@]} Python files clean"
fi
exit "$failed"

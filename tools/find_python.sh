#!/usr/bin/env bash
# Prints the path of a working CPython of the given version (`tools/find_python.sh 3.13`):
# `pythonX.Y` on the PATH when it runs (a pyenv shim may not), else an interpreter that pyenv
# installed, else the system's. Exits 1, saying so, when there is none.
set -u
want=${1:?usage: find_python.sh X.Y}
candidates=("$(command -v "python$want" 2>/dev/null)")
for dir in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$want".*; do
  candidates+=("$dir/bin/python$want")
done
candidates+=("/usr/bin/python$want" "/usr/local/bin/python$want")
for py in "${candidates[@]}"; do
  [ -n "$py" ] && [ -x "$py" ] || continue
  got=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null) || continue
  if [ "$got" = "$want" ]; then
    echo "$py"
    exit 0
  fi
done
echo "find_python.sh: no Python $want here (looked for python$want on the PATH, under pyenv and in /usr)" >&2
exit 1

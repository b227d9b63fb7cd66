# Sourced by the benchmark scripts: puts a script's report into bench/README.md.
#
#   readme_section FILE NAME BODY
#
# replaces what stands between "<!-- NAME: begin -->" and "<!-- NAME: end -->"
# in FILE with BODY, or appends the marked section when FILE has none (making
# FILE with its title when it does not exist or is empty).
readme_section() {
  local file="$1" begin="<!-- $2: begin -->" end="<!-- $2: end -->" body="$3"
  touch "$file"
  if grep -qF "$begin" "$file"; then
    python3 - "$file" "$begin" "$end" "$body" <<'PY'
import sys
path, begin, end, body = sys.argv[1:5]
text = open(path).read()
a = text.index(begin) + len(begin)
b = text.index(end)
open(path, 'w').write(text[:a] + "\n" + body + "\n" + text[b:])
PY
  else
    [ -s "$file" ] || printf '# Benchmarks\n\nEach section is written by the script it names.\n' >"$file"
    printf '\n%s\n%s\n%s\n' "$begin" "$body" "$end" >>"$file"
  fi
}

#!/usr/bin/env bash
# Runs scripts/mendlet from the host as a user would: from a folder outside the checkout,
# on a synthetic model in another one, reached by several kinds of path.  Prints what
# failed and exits with status 1 if anything did.  scripts/test runs it after the suite.
#
#   tests/wrapper-test.sh
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${MENDLET_BUILD:-build}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failed=0
fail() {
	echo "wrapper test: $*" >&2
	failed=1
}

"$repo/scripts/build" >/dev/null
mkdir "$tmp/work" "$tmp/models" "$tmp/links"
MENDLET_BIND=$tmp/models "$repo/scripts/in-root" "$repo/$build/tests/make-model" demo "$tmp/models/m.gguf"
ln -s ../models/m.gguf "$tmp/links/relative.gguf"
ln -s "$tmp/models/m.gguf" "$tmp/links/absolute.gguf"
ln -s models "$tmp/linked"
ln -s ../work "$tmp/links/work"
# the first run must build the program again, and keep that off standard output
rm -f "$repo/$build/mendlet"
stamp=$tmp/stamp
touch "$stamp"

# Runs the command from folder $1 (by its path from there, as a user in that folder types
# it) with the rest as arguments and the example sentences as input.
run() {
	local dir=$1
	shift
	wrapper=$(realpath --relative-to="$dir" "$repo/scripts/mendlet")
	[[ $wrapper == */* ]] || wrapper=./$wrapper
	status=0
	(cd "$dir" && "$wrapper" "$@" <"$repo/examples/sentences.txt" >"$tmp/out" 2>"$tmp/err") || status=$?
}

# what | caller's folder | model path (a relative one from the caller's folder, as the
# system resolves it: from the folder itself, not from where a link to it is) | the path
# the program is given when not that one (a linked folder on the way is not bound)
corrections=(
	"absolute path|$tmp/work|$tmp/models/m.gguf"
	"relative path|$tmp/work|../models/m.gguf"
	"link with a relative target|$tmp/work|$tmp/links/relative.gguf"
	"link with an absolute target, by relative path|$tmp/work|../links/absolute.gguf"
	"path through a linked folder|$tmp/work|$tmp/linked/m.gguf|$tmp/models/m.gguf"
	"caller's folder reached through a link|$tmp/links/work|../models/m.gguf"
)
for row in "${corrections[@]}"; do
	IFS='|' read -r what dir model given <<<"$row"
	rm -f "$tmp/work/llama.log"
	run "$dir" "$model"
	grep -q -F "tensors from ${given:-$model} (" "$tmp/err" ||
		fail "$what: the program was not given ${given:-$model}: $(grep -m 1 'tensors from' "$tmp/err")"
	[ "$status" = 0 ] || fail "$what: status $status; standard error ends: $(tail -n 3 "$tmp/err")"
	[ ! -s "$tmp/out" ] || fail "$what: standard output: $(head -c 300 "$tmp/out")"
	sentences=$(grep -c 'main: n_len = 150' "$tmp/work/llama.log" 2>/dev/null) || true
	[ "$sentences" = 3 ] || fail "$what: llama.log in the caller's folder has ${sentences:-no} sentences, not 3"
done
[ -z "$(find "$repo" -maxdepth 1 -name llama.log -newer "$stamp")" ] || fail "llama.log written in the checkout"

# what | caller's folder | expected standard output | text expected on standard error | arguments
refusals=(
	"no model path|$tmp/work|usage: %s MODEL_PATH [PROMPT]\n|"
	"an option|$tmp/work|usage: %s MODEL_PATH [PROMPT]\n||-h"
	"an option before the model|$tmp/work|usage: %s MODEL_PATH [PROMPT]\n||-m|$tmp/models/m.gguf"
	"missing model|$tmp/work||unable to load model|missing.gguf"
)
# Where the program runs inside the build environment, folders that are the environment's
# own cannot be bound: the command says so instead of hiding the root's files.
if "$repo/scripts/in-root" test -e /.mendlet-packages; then
	refusals+=(
		"the caller in /|/||cannot bind|$tmp/models/m.gguf"
		"the caller in a system folder|/usr/bin||cannot bind|$tmp/models/m.gguf"
		"the model in a system folder|$tmp/work||cannot bind|/usr/bin/env"
	)
fi
for row in "${refusals[@]}"; do
	IFS='|' read -r -a field <<<"$row"
	run "${field[1]}" "${field[@]:4}"
	[ "$status" = 1 ] || fail "${field[0]}: status $status, not 1"
	# shellcheck disable=SC2059 # the expected text is the format
	printf "${field[2]:-}" "$wrapper" | cmp -s - "$tmp/out" ||
		fail "${field[0]}: standard output: $(head -c 300 "$tmp/out")"
	[ -z "${field[3]:-}" ] || grep -q -F "${field[3]}" "$tmp/err" ||
		fail "${field[0]}: no \"${field[3]}\" on standard error, which ends: $(tail -n 3 "$tmp/err")"
done

mounted=$(grep -F "$tmp" /proc/self/mountinfo) || true
[ -z "$mounted" ] || fail "still mounted: $mounted"
exit "$failed"

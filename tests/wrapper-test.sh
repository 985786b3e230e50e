#!/usr/bin/env bash
# Runs the README's commands from the host as a user would, on a copy of the checkout in a
# folder whose name has a space (and other characters a folder name may hold), reached
# through a link: scripts/mendlet from a folder outside the checkout on a synthetic model in
# another one, reached by several kinds of path; several runs at once; signals sent to the
# scripts; and, run by root, the build environment made and remade with a stand-in for
# debootstrap.  Prints what failed and
# exits with status 1 if anything did, else one line of what passed.  scripts/test runs it
# after the suite.
#
#   tests/wrapper-test.sh
set -euo pipefail
repo=$(realpath -- "${BASH_SOURCE[0]}")
repo=${repo%/tests/*}
build=${MENDLET_BUILD:-build}
# shellcheck source=scripts/lib.sh
. "$repo/scripts/lib.sh"
MENDLET_ROOT=$(root_path)
export MENDLET_ROOT
tmp=$(mktemp -d)
vartmp=$(mktemp -d -p /var/tmp)
trap 'rm -rf "$tmp" "$vartmp"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

failed=0
fail() {
	echo "wrapper test: $*" >&2
	failed=1
}
passed=() skipped=()

# The copy, and the path a user reaches it by.
copy="$tmp/sp ace's & (copy)/checkout"
checkout=$tmp/link/checkout
mkdir -p "$copy" "$tmp/work" "$tmp/models" "$tmp/links"
tar -C "$repo" --exclude=./.git --exclude="./$build" --exclude="./$build-sanitize" -cf - . | tar -C "$copy" -xf -
ln -s "${copy%/checkout}" "$tmp/link"

# Runs the command $2 from folder $1 (a relative path from there, through the link, as a user
# in that folder types it) with the rest as arguments and the example sentences as input.
run() {
	local dir=$1
	wrapper=$(realpath -s --relative-to="$(realpath -- "$dir")" -- "$2")
	[[ $wrapper == */* ]] || wrapper=./$wrapper
	shift 2
	status=0
	(cd "$dir" && "$wrapper" "$@" <"$repo/examples/sentences.txt" >"$tmp/out" 2>"$tmp/err") || status=$?
}

# Checks a run that corrected the three example sentences, writing llama.log into $2.
corrected() {
	local what=$1 sentences
	[ "$status" = 0 ] || fail "$what: status $status; standard error ends: $(tail -n 3 "$tmp/err")"
	[ ! -s "$tmp/out" ] || fail "$what: standard output: $(head -c 300 "$tmp/out")"
	sentences=$(grep -c 'main: n_len = 150' "$2/llama.log" 2>/dev/null) || true
	[ "$sentences" = 3 ] || fail "$what: llama.log in $2 has ${sentences:-no} sentences, not 3"
}

# The demo builds the copy and writes its model; scripts/mendlet then shares that build.
run "$tmp/work" "$checkout/scripts/demo"
[ "$status" = 0 ] || fail "scripts/demo: status $status; standard error ends: $(tail -n 3 "$tmp/err")"
[ "$(grep -c -F 'CORRECT: The sentence is fixed.' "$tmp/err")" = 3 ] || fail "scripts/demo: not 3 corrections"
rm -f "$copy/$build/llama.log"
run "$tmp/work" "$checkout/scripts/mendlet" "$checkout/$build/demo.gguf"
corrected "scripts/mendlet on the demo's model, after scripts/demo" "$tmp/work"
passed+=("scripts/demo then scripts/mendlet through a link")

# The tests that load a library in front of libllama, which the loader's list of paths
# cannot name where a path has a space.
status=0
"$checkout/scripts/in-root" ctest --test-dir "$copy/$build" -R '^(Exits|Figures)\.' >"$tmp/out" 2>&1 || status=$?
[ "$status" = 0 ] || fail "the tests with a preloaded library, in the copy: status $status: $(tail -n 20 "$tmp/out")"
passed+=("the tests with a preloaded library")

MENDLET_BIND=$tmp/models "$checkout/scripts/in-root" "$copy/$build/tests/make-model" demo "$tmp/models/m.gguf"
ln -s ../models/m.gguf "$tmp/links/relative.gguf"
ln -s "$tmp/models/m.gguf" "$tmp/links/absolute.gguf"
ln -s models "$tmp/linked"
ln -s ../work "$tmp/links/work"
# the first run must build the program again, and keep that off standard output
rm -f "$copy/$build/mendlet"
stamp=$tmp/stamp
touch "$stamp"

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
	"caller's folder in /var/tmp, which the environment has empty|$vartmp|$tmp/models/m.gguf"
)
for row in "${corrections[@]}"; do
	IFS='|' read -r what dir model given <<<"$row"
	rm -f "$dir/llama.log"
	run "$dir" "$checkout/scripts/mendlet" "$model"
	grep -q -F "tensors from ${given:-$model} (" "$tmp/err" ||
		fail "$what: the program was not given ${given:-$model}: $(grep -m 1 'tensors from' "$tmp/err")"
	corrected "$what" "$dir"
done
[ -z "$(find "$copy" -maxdepth 1 -name llama.log -newer "$stamp")" ] || fail "llama.log written in the checkout"
passed+=("${#corrections[@]} kinds of model path")

# what | caller's folder | expected standard output | text expected on standard error | arguments
refusals=(
	"no model path|$tmp/work|usage: %s MODEL_PATH [PROMPT]\n|"
	"an option|$tmp/work|usage: %s MODEL_PATH [PROMPT]\n||-h"
	"an option before the model|$tmp/work|usage: %s MODEL_PATH [PROMPT]\n||-m|$tmp/models/m.gguf"
	"missing model|$tmp/work||unable to load model|missing.gguf"
)
# Where the program runs inside the build environment, folders that are the environment's
# own cannot be bound: the command says so instead of hiding the root's files.
in_root=
if "$checkout/scripts/in-root" test -e /.mendlet-packages; then
	in_root=1
	refusals+=(
		"the caller in /|/||cannot bind|$tmp/models/m.gguf"
		"the caller in a system folder|/usr/bin||cannot bind|$tmp/models/m.gguf"
		"the model in a system folder|$tmp/work||cannot bind|/usr/bin/env"
	)
fi
for row in "${refusals[@]}"; do
	IFS='|' read -r -a field <<<"$row"
	run "${field[1]}" "$checkout/scripts/mendlet" "${field[@]:4}"
	[ "$status" = 1 ] || fail "${field[0]}: status $status, not 1"
	# shellcheck disable=SC2059 # the expected text is the format
	printf "${field[2]:-}" "$wrapper" | cmp -s - "$tmp/out" ||
		fail "${field[0]}: standard output: $(head -c 300 "$tmp/out")"
	[ -z "${field[3]:-}" ] || grep -q -F "${field[3]}" "$tmp/err" ||
		fail "${field[0]}: no \"${field[3]}\" on standard error, which ends: $(tail -n 3 "$tmp/err")"
done
passed+=("${#refusals[@]} refusals")

# Several runs at once, each from a folder of its own, all wanting the program built again.
rm -f "$copy/$build/mendlet"
runs=4
for n in $(seq "$runs"); do
	mkdir "$tmp/at-once-$n"
	(
		cd "$tmp/at-once-$n"
		status=0
		"$checkout/scripts/mendlet" "$tmp/models/m.gguf" <"$repo/examples/sentences.txt" >out 2>err || status=$?
		echo "$status" >status
	) &
done
wait
for n in $(seq "$runs"); do
	status=$(cat "$tmp/at-once-$n/status")
	cp "$tmp/at-once-$n/out" "$tmp/out"
	cp "$tmp/at-once-$n/err" "$tmp/err"
	corrected "run $n of $runs at once" "$tmp/at-once-$n"
done
# and a build with nothing to do changes no file in the build folder (make's progress marks
# come and go in CMakeFiles)
touch "$stamp"
"$checkout/scripts/build" >/dev/null
changed=$(find "$copy/$build" ! -type d -newer "$stamp" | head -n 5)
[ -z "$changed" ] || fail "a build with nothing to do changed: $changed"
passed+=("$runs runs at once")

# A signal to a script's pid alone.  Each runs in a session of its own, so that whatever it
# started can be found afterwards; when it waits for one of its processes to be running,
# the signal comes then.
#
# what | the process to wait for | the command, from the work folder; "-" for a build to
# do first
signals=(
	"scripts/mendlet while mendlet reads|mendlet|$checkout/scripts/mendlet|$tmp/models/m.gguf"
	"scripts/mendlet while it builds|cc1plus|-|$checkout/scripts/mendlet|$tmp/models/m.gguf"
	"scripts/demo while it builds|cc1plus|-|$checkout/scripts/demo"
	"scripts/test while it builds|cc1plus|-|$checkout/scripts/test"
	"scripts/in-root|sleep|$checkout/scripts/in-root|sleep|77"
)
mkfifo "$tmp/fifo"
for row in "${signals[@]}"; do
	IFS='|' read -r -a field <<<"$row"
	command=("${field[@]:2}")
	if [ "${command[0]}" = - ]; then
		touch "$copy/mendlet.cpp"
		command=("${command[@]:1}")
	fi
	# the input stays open until the end of the row
	sleep 600 >"$tmp/fifo" &
	holder=$!
	(cd "$tmp/work" && exec setsid "${command[@]}" <"$tmp/fifo" >/dev/null 2>"$tmp/err") &
	pid=$!
	for _ in $(seq 600); do
		! pgrep -s "$pid" -x "${field[1]}" >/dev/null || break
		sleep 0.1
	done
	kill -TERM "$pid"
	status=0
	wait "$pid" || status=$?
	kill "$holder"
	wait "$holder" 2>/dev/null || true
	[ "$status" = 143 ] || fail "${field[0]}: status $status after SIGTERM, not 143; standard error: $(tail -n 3 "$tmp/err")"
	sleep 0.5
	# a process that has ended may wait a while to be reaped
	left=$(ps -s "$pid" -o stat=,pid=,args= | awk '$1 !~ /^Z/' || true)
	[ -z "$left" ] || fail "${field[0]}: still running after SIGTERM: $left"
done
passed+=("${#signals[@]} signals")

# Run by root: the build environment made from nothing and remade while a command runs in
# it, with a stand-in for debootstrap that copies this host's root instead of downloading
# one, from a copy of the scripts whose package list can change.
if [ -n "$in_root" ] && [ "$(id -u)" = 0 ]; then
	mkdir -p "$tmp/stand-in" "$tmp/roots" "$tmp/alt" "$tmp/flag"
	cp -r "$copy/scripts" "$tmp/alt/scripts"
	# debootstrap --variant=minbase SUITE TARGET MIRROR SCRIPT
	printf '#!/bin/sh\ncp -a %q/. "$3" && rm -f "$3/.mendlet-packages"\n' \
		"$(realpath -e -- "$MENDLET_ROOT")" >"$tmp/stand-in/debootstrap"
	chmod 755 "$tmp/stand-in/debootstrap"
	made() { PATH=$tmp/stand-in:$PATH "$@" >"$tmp/out" 2>&1 || fail "$what: status $?: $(tail -n 5 "$tmp/out")"; }
	# the folders beside the root, after what it names, which is a link to one of them
	beside() {
		[ -L "$tmp/roots/$1" ] || fail "$what: $tmp/roots/$1 is not a link"
		[ "$(cd "$tmp/roots" && echo "$1" "$1".lock "$1".v-*)" = "$1 $1.lock $(readlink "$tmp/roots/$1")" ] ||
			fail "$what: beside the root: $(ls -A "$tmp/roots")"
	}

	what="made from nothing, named with a slash at the end"
	made env MENDLET_ROOT="$tmp/roots/forky/" "$checkout/scripts/in-root" test -e /.mendlet-packages
	beside forky
	what="named by a relative path, from a folder outside the checkout"
	rm -f "$tmp/work/llama.log"
	(cd "$tmp/work" && MENDLET_ROOT=../roots/forky "$checkout/scripts/mendlet" ../models/m.gguf \
		<"$repo/examples/sentences.txt" >"$tmp/out" 2>"$tmp/err") && status=0 || status=$?
	corrected "$what" "$tmp/work"

	what="remade while a command runs in it"
	before=$(readlink "$tmp/roots/forky")
	# the command waits for the new root before it looks for its compiler
	(MENDLET_ROOT=$tmp/roots/forky MENDLET_BIND=$tmp/flag setsid "$checkout/scripts/in-root" sh -c \
		'until [ -e "$1/go" ]; do sleep 0.1; done; g++ --version' sh "$tmp/flag" >"$tmp/flag/out" 2>&1) &
	pid=$!
	for _ in $(seq 300); do
		! pgrep -s "$pid" -x sleep >/dev/null || break
		sleep 0.1
	done
	sed -i 's/ valgrind"$/ valgrind bash"/' "$tmp/alt/scripts/make-root"
	made env MENDLET_ROOT="$tmp/roots/forky/" "$tmp/alt/scripts/make-root"
	[ "$(readlink "$tmp/roots/forky")" != "$before" ] || fail "$what: the link still names $before"
	[ -d "$tmp/roots/$before" ] || fail "$what: the folder in use is gone"
	touch "$tmp/flag/go"
	status=0
	wait "$pid" || status=$?
	[ "$status" = 0 ] || fail "$what: the command's status is $status: $(tail -n 3 "$tmp/flag/out")"
	made env MENDLET_ROOT="$tmp/roots/forky" "$tmp/alt/scripts/make-root"
	beside forky
	[ ! -e "$tmp/roots/$before" ] || fail "$what: the former folder stays after its command"

	what="made by an earlier make-root, a folder in the link's place"
	cp -a "$(realpath -e -- "$tmp/roots/forky")" "$tmp/roots/old"
	echo "an older package list" >"$tmp/roots/old/.mendlet-packages"
	made env MENDLET_ROOT="$tmp/roots/old" "$checkout/scripts/make-root"
	beside old
	passed+=("the root made, remade and replaced")
elif [ -n "$in_root" ]; then
	skipped+=("the root made and remade, which needs root")
fi

mounted=$(grep -F "$tmp" /proc/self/mountinfo) || true
[ -z "$mounted" ] || fail "still mounted: $mounted"
if [ "$failed" = 0 ]; then
	printf -v line '%s, ' "${passed[@]}"
	[ "${#skipped[@]}" = 0 ] || printf -v line '%sskipped: %s, ' "$line" "${skipped[@]}"
	echo "wrapper test: passed: ${line%, }" >&2
fi
exit "$failed"

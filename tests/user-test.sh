#!/usr/bin/env bash
# Runs the README's commands as a user who is not root, on a copy of the checkout that an
# unused uid owns, in a folder whose name has a space, reached through a link:
# scripts/mendlet and scripts/demo must work and leave nothing behind that is not that
# user's, a signal to scripts/in-root must end its command, writes into the build
# environment must leave its root as it was, and where the build environment is missing or
# user namespaces are not allowed, each command must say what to do in one message.  Prints
# what failed and exits with status 1 if anything did, else one line of what passed.
# Switching users needs root: run by anyone else, it only says that it is skipped.
# scripts/test runs it after the wrapper test.
#
#   tests/user-test.sh
set -euo pipefail
repo=$(realpath -- "${BASH_SOURCE[0]}")
repo=${repo%/tests/*}
build=${MENDLET_BUILD:-build}
# shellcheck source=scripts/lib.sh
. "$repo/scripts/lib.sh"
MENDLET_ROOT=$(root_path)
export MENDLET_ROOT
if [ "$(id -u)" != 0 ]; then
	echo "user test: skipped: only root can run it as another user" >&2
	exit 0
fi
if ! "$repo/scripts/in-root" test -e /.mendlet-packages; then
	echo "user test: skipped: no build environment on this host" >&2
	exit 0
fi

failed=0
fail() {
	echo "user test: $*" >&2
	failed=1
}

uid=64000
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null || pgrep -u "$uid" >/dev/null; do
	uid=$((uid + 1))
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
chmod 755 "$tmp"
copy="$tmp/sp ace's & (copy)/checkout"
checkout=$tmp/link/checkout
mkdir -p "$copy" "$tmp/work" "$tmp/models"
ln -s "${copy%/checkout}" "$tmp/link"
tar -C "$repo" --exclude=./.git --exclude="./$build" --exclude="./$build-sanitize" -cf - . | tar -C "$copy" -xf -
chown -R "$uid:$uid" "$copy" "$tmp/work"
passed=()
"$repo/scripts/build" >/dev/null
MENDLET_BIND=$tmp/models "$repo/scripts/in-root" "$repo/$build/tests/make-model" demo "$tmp/models/m.gguf"

# Ends the test, with one line of what passed when nothing failed.
finish() {
	local line
	if [ "$failed" = 0 ]; then
		printf -v line '%s, ' "${passed[@]}"
		echo "user test: passed: ${line%, }" >&2
	fi
	exit "$failed"
}

# Runs the rest as the user, from the user's folder, with the example sentences as input.
as_user() {
	status=0
	(cd "$tmp/work" && setpriv --reuid="$uid" --regid="$uid" --clear-groups env HOME="$tmp/work" "$@" \
		<"$repo/examples/sentences.txt" >"$tmp/out" 2>"$tmp/err") || status=$?
}

corrected="CORRECT: The sentence is fixed."
if ! setpriv --reuid="$uid" --regid="$uid" --clear-groups unshare --user --map-root-user true 2>/dev/null; then
	# this host forbids what a user needs: the message below is all there is to see
	echo "user test: this host allows no user namespaces: only their message is checked" >&2
	as_user "$checkout/scripts/demo"
	grep -q -x "in-root: this host does not let a user who is not root make a user namespace.*" "$tmp/err" ||
		fail "no user namespaces: standard error: $(head -c 600 "$tmp/err")"
	passed+=("the message of a host without user namespaces")
	finish
fi
as_user "$checkout/scripts/mendlet" "$tmp/models/m.gguf"
[ "$status" = 0 ] || fail "scripts/mendlet: status $status; standard error ends: $(tail -n 3 "$tmp/err")"
[ ! -s "$tmp/out" ] || fail "scripts/mendlet: standard output: $(head -c 300 "$tmp/out")"
[ "$(grep -c -F "$corrected" "$tmp/err")" = 3 ] || fail "scripts/mendlet: not 3 corrections"
[ "$(grep -c 'main: n_len = 150' "$tmp/work/llama.log" 2>/dev/null)" = 3 ] ||
	fail "scripts/mendlet: llama.log in the user's folder has not 3 sentences"
[ -x "$checkout/$build/mendlet" ] || fail "scripts/mendlet: it built nothing in the user's checkout"
as_user "$checkout/scripts/demo"
[ "$status" = 0 ] || fail "scripts/demo: status $status; standard error ends: $(tail -n 3 "$tmp/err")"
[ "$(grep -c -F "$corrected" "$tmp/err")" = 3 ] || fail "scripts/demo: not 3 corrections"
others=$(find "$copy" "$tmp/work" ! -user "$uid" | head -n 5)
[ -z "$others" ] || fail "files the user does not own: $others"
passed+=("scripts/mendlet and scripts/demo as the user")

# A signal to the pid of scripts/in-root ends its command, here run in a session of its own
# so that whatever it started can be found afterwards.
(cd "$tmp/work" && exec setpriv --reuid="$uid" --regid="$uid" --clear-groups \
	setsid "$checkout/scripts/in-root" sleep 77 </dev/null >/dev/null 2>"$tmp/err") &
pid=$!
for _ in $(seq 300); do
	! pgrep -s "$pid" -x sleep >/dev/null || break
	sleep 0.1
done
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" = 143 ] || fail "scripts/in-root sleep: status $status after SIGTERM, not 143: $(tail -n 3 "$tmp/err")"
sleep 0.5
# a process that has ended may wait a while to be reaped
left=$(ps -s "$pid" -o stat=,pid=,args= | awk '$1 !~ /^Z/' || true)
[ -z "$left" ] || fail "scripts/in-root sleep: still running after SIGTERM: $left"
passed+=("a signal to scripts/in-root as the user")

# Writes into the environment's system folders fail, as root and as the user; those into the
# command's own folders work, and what they wrote is gone for the next command; the root's
# files are as they were.
root=$(realpath -e -- "$MENDLET_ROOT")
listing() { find "$root" -xdev -printf '%p %y %m %U %s %T@\n' | sort; }
listing >"$tmp/before"
# shellcheck disable=SC2016 # for the inner shell
writes='
	for f in /etc/x /usr/local/bin/x /var/lib/x /var/cache/x /opt/x /srv/x /x; do
		! touch "$f" 2>/dev/null || echo "written: $f"
	done
	for f in /tmp/x /var/tmp/x /run/lock/x "$HOME/x"; do
		touch "$f" || echo "not written: $f"
	done
	! cmake --install "$1" >/dev/null 2>&1 || echo "installed into the environment"'
for who in root user; do
	run=("$checkout/scripts/in-root")
	[ "$who" = root ] || run=(setpriv --reuid="$uid" --regid="$uid" --clear-groups "${run[@]}")
	(cd "$tmp/work" && "${run[@]}" sh -c "$writes" sh "$copy/$build" &&
		"${run[@]}" sh -c 'ls -d /tmp/x /var/tmp/x /run/lock/x "$HOME/x" 2>/dev/null' || true) >"$tmp/out" 2>&1
	[ ! -s "$tmp/out" ] || fail "writes into the environment as $who: $(head -c 600 "$tmp/out")"
done
listing | diff "$tmp/before" - >"$tmp/diff" || fail "writes into the environment changed its root: $(head -c 600 "$tmp/diff")"
passed+=("writes into the environment as root and as the user")

# what | environment | the one line expected on standard error
messages=(
	"no build environment|MENDLET_ROOT=$tmp/no-root|make-root: the build environment $tmp/no-root does not exist; that needs root, once: sudo env MENDLET_ROOT=$tmp/no-root $(printf %q "$copy/scripts/make-root") (a minute or two), or work on a host that has Debian's libllama-dev, which needs no build environment"
	"no user namespaces|PATH=$tmp/stub:$PATH|in-root: this host does not let a user who is not root make a user namespace, which the build environment needs: run the command as root, allow unprivileged user namespaces (sysctl user.max_user_namespaces, kernel.unprivileged_userns_clone, or the AppArmor policy that restricts them), or work on a host that has Debian's libllama-dev"
)
# unshare as a host that forbids user namespaces answers
mkdir "$tmp/stub"
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$tmp/stub/unshare"
chmod 755 "$tmp/stub/unshare"
for row in "${messages[@]}"; do
	IFS='|' read -r what setting expected <<<"$row"
	as_user "$setting" "$checkout/scripts/demo"
	[ "$status" = 1 ] || fail "$what: status $status, not 1"
	[ ! -s "$tmp/out" ] || fail "$what: standard output: $(head -c 300 "$tmp/out")"
	printf '%s\n' "$expected" | cmp -s - "$tmp/err" || fail "$what: standard error: $(head -c 600 "$tmp/err")"
done
[ ! -e "$tmp/no-root" ] || fail "no build environment: something was made in $tmp/no-root"
left=$(find "${TMPDIR:-/tmp}" -maxdepth 1 -user "$uid" | head -n 5)
[ -z "$left" ] || fail "left in ${TMPDIR:-/tmp}: $left"
passed+=("${#messages[@]} messages")
finish

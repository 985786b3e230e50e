#!/usr/bin/env bash
# Runs the README's commands as a user who is not root, on a copy of the checkout that an
# unused uid owns: scripts/mendlet and scripts/demo must work and leave nothing behind that
# is not that user's, and where the build environment is missing or user namespaces are not
# allowed, each must say what to do in one message.  Prints what failed and exits with
# status 1 if anything did.  Switching users needs root: run by anyone else, it only says
# that it is skipped.  scripts/test runs it after the wrapper test.
#
#   tests/user-test.sh
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${MENDLET_BUILD:-build}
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
chmod 755 "$tmp"
mkdir "$tmp/checkout" "$tmp/work" "$tmp/models"
tar -C "$repo" --exclude=./.git --exclude="./$build" --exclude="./$build-sanitize" -cf - . | tar -C "$tmp/checkout" -xf -
chown -R "$uid:$uid" "$tmp/checkout" "$tmp/work"
"$repo/scripts/build" >/dev/null
MENDLET_BIND=$tmp/models "$repo/scripts/in-root" "$repo/$build/tests/make-model" demo "$tmp/models/m.gguf"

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
	as_user "$tmp/checkout/scripts/demo"
	grep -q -x "in-root: this host does not let a user who is not root make a user namespace.*" "$tmp/err" ||
		fail "no user namespaces: standard error: $(head -c 600 "$tmp/err")"
	exit "$failed"
fi
as_user "$tmp/checkout/scripts/mendlet" "$tmp/models/m.gguf"
[ "$status" = 0 ] || fail "scripts/mendlet: status $status; standard error ends: $(tail -n 3 "$tmp/err")"
[ ! -s "$tmp/out" ] || fail "scripts/mendlet: standard output: $(head -c 300 "$tmp/out")"
[ "$(grep -c -F "$corrected" "$tmp/err")" = 3 ] || fail "scripts/mendlet: not 3 corrections"
[ "$(grep -c 'main: n_len = 150' "$tmp/work/llama.log" 2>/dev/null)" = 3 ] ||
	fail "scripts/mendlet: llama.log in the user's folder has not 3 sentences"
[ -x "$tmp/checkout/$build/mendlet" ] || fail "scripts/mendlet: it built nothing in the user's checkout"
as_user "$tmp/checkout/scripts/demo"
[ "$status" = 0 ] || fail "scripts/demo: status $status; standard error ends: $(tail -n 3 "$tmp/err")"
[ "$(grep -c -F "$corrected" "$tmp/err")" = 3 ] || fail "scripts/demo: not 3 corrections"
others=$(find "$tmp/checkout" "$tmp/work" ! -user "$uid" | head -n 5)
[ -z "$others" ] || fail "files the user does not own: $others"

# what | environment | the one line expected on standard error
messages=(
	"no build environment|MENDLET_ROOT=$tmp/no-root|make-root: the build environment $tmp/no-root does not exist; that needs root, once: sudo env MENDLET_ROOT=$tmp/no-root $tmp/checkout/scripts/make-root (a minute or two), or work on a host that has Debian's libllama-dev, which needs no build environment"
	"no user namespaces|PATH=$tmp/stub:$PATH|in-root: this host does not let a user who is not root make a user namespace, which the build environment needs: run the command as root, allow unprivileged user namespaces (sysctl user.max_user_namespaces, kernel.unprivileged_userns_clone, or the AppArmor policy that restricts them), or work on a host that has Debian's libllama-dev"
)
# unshare as a host that forbids user namespaces answers
mkdir "$tmp/stub"
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$tmp/stub/unshare"
chmod 755 "$tmp/stub/unshare"
for row in "${messages[@]}"; do
	IFS='|' read -r what setting expected <<<"$row"
	as_user "$setting" "$tmp/checkout/scripts/demo"
	[ "$status" = 1 ] || fail "$what: status $status, not 1"
	[ ! -s "$tmp/out" ] || fail "$what: standard output: $(head -c 300 "$tmp/out")"
	printf '%s\n' "$expected" | cmp -s - "$tmp/err" || fail "$what: standard error: $(head -c 600 "$tmp/err")"
done
[ ! -e "$tmp/no-root" ] || fail "no build environment: something was made in $tmp/no-root"
left=$(find "${TMPDIR:-/tmp}" -maxdepth 1 -user "$uid" | head -n 5)
[ -z "$left" ] || fail "left in ${TMPDIR:-/tmp}: $left"
exit "$failed"

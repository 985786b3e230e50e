# Functions and lists the scripts share: sourced, not run.
# shellcheck shell=bash

# The build environment's root, as every script must name it: absolute (a relative
# MENDLET_ROOT starts from the caller's folder), without "." or ".." or a slash at the end,
# its folder's links resolved.  The last name stays as it is: it is the link that a rebuild
# of the root moves to a new folder.
root_path() {
	local path dir
	path=$(realpath -m -s -- "${MENDLET_ROOT:-/var/cache/mendlet/forky}")
	if [ "$path" = / ]; then
		echo "MENDLET_ROOT cannot be /" >&2
		return 1
	fi
	dir=$(realpath -m -- "${path%/*}/")
	printf '%s/%s\n' "${dir%/}" "${path##*/}"
}

# Runs "$@" as a step of the calling script, in a process group of its own with standard
# input from /dev/null, and returns its status.  A hangup, interrupt or termination signal
# sent to the script alone goes on to the whole group, so that nothing the step started
# outlives the script; once the step has ended, the script ends by that signal, as it would
# have without the step.
step() {
	local pid='' status=0 caught='' sig
	for sig in HUP INT TERM; do
		# shellcheck disable=SC2064 # the signal's name is fixed now, the pid at delivery
		trap "caught=$sig; [ -z \"\$pid\" ] || kill -s $sig -- -\"\$pid\" 2>/dev/null || true" "$sig"
	done
	# job control gives the step its own group, and leaves it the signals that a shell without
	# it would have the step ignore
	set -m
	"$@" </dev/null &
	pid=$!
	set +m
	[ -z "$caught" ] || kill -s "$caught" -- -"$pid" 2>/dev/null || true
	# a trapped signal cuts the wait short while the step may still be ending
	while :; do
		status=0
		wait "$pid" || status=$?
		kill -0 "$pid" 2>/dev/null || break
	done
	trap - HUP INT TERM
	[ -z "$caught" ] || kill -s "$caught" "$$"
	return "$status"
}

# The folders a command in the build environment may write, each an empty tmpfs of its own,
# gone when the command ends: "PATH MODE" a line.
# shellcheck disable=SC2034 # for the scripts that source this
scratch="/tmp 1777
/var/tmp 1777
/run 755
/run/lock 1777
/root 700"

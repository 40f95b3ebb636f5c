#!/bin/sh
# The test launcher of the sanitized build (LUMO_SANITIZE). No sanitizer report
# goes unseen: every process a test starts, servers and their forked children
# included, writes its AddressSanitizer, LeakSanitizer or
# UndefinedBehaviorSanitizer report to a file in a folder of that test under
# ROOT (the environment carries the folder to each of them).
#
#   sanitized.sh --reports ROOT COMMAND...
#       Runs one test command, then waits until every process that carries
#       the test's folder has ended (a server ending on SIGTERM, a child that
#       follows its dying parent, an orphan that notices late), then fails
#       the test when any report was written. A folder with a report, or of
#       a process still running after the wait, stays for the final check.
#   sanitized.sh --start ROOT
#       Empties ROOT: the first test of a run.
#   sanitized.sh --final ROOT
#       The last test of a run: waits for every process of any test of the
#       run, then fails when a report of any of them is under ROOT (one
#       written after its own test was judged included) or when one of them
#       still runs.
#
# LUMO_SANITIZER_WAIT: seconds to wait for the processes (default 60).
set -u

wait_limit="${LUMO_SANITIZER_WAIT:-60}"

# The ids of the processes whose environment names a report folder under $1
# (this shell and grep carry none).
carriers() {
    grep -l -a -F -- "log_path=$1/" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/\([0-9]*\)/environ$|\1|'
}

# Waits up to wait_limit seconds until no process carries a folder under $1;
# prints those still running then.
wait_for_carriers() {
    waited=0
    while :; do
        left=$(carriers "$1")
        [ -z "$left" ] && return 0
        [ "$waited" -ge $((wait_limit * 10)) ] && break
        sleep 0.1
        waited=$((waited + 1))
    done
    for pid in $left; do
        echo "==== still running: pid $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) ===="
    done
    return 1
}

# Prints every report file under $1; false when there is none.
show_reports() {
    found=1
    for report in $(find "$1" -type f 2>/dev/null | sort); do
        echo "==== sanitizer report (${report#"$1"/}) ===="
        cat "$report"
        found=0
    done
    return "$found"
}

case "${1:-}" in
--start)
    [ $# -eq 2 ] || { echo "usage: $0 --start ROOT" >&2; exit 2; }
    rm -rf "$2" && mkdir -p "$2"
    exit
    ;;
--final)
    [ $# -eq 2 ] || { echo "usage: $0 --final ROOT" >&2; exit 2; }
    status=0
    wait_for_carriers "$2" || status=1
    show_reports "$2" && status=1
    [ "$status" -ne 0 ] || rm -rf "$2"
    exit "$status"
    ;;
--reports)
    [ $# -ge 3 ] || { echo "usage: $0 --reports ROOT COMMAND..." >&2; exit 2; }
    root=$2
    shift 2
    ;;
*)
    echo "usage: $0 --reports ROOT COMMAND... | --start ROOT | --final ROOT" >&2
    exit 2
    ;;
esac

mkdir -p "$root" && reports=$(mktemp -d "$root/test.XXXXXX") || exit 1
# Only the test command and its processes carry the folder, not this shell.
ASAN_OPTIONS="log_path=$reports/asan:halt_on_error=1:exitcode=86:detect_leaks=1:strict_string_checks=1" \
UBSAN_OPTIONS="log_path=$reports/ubsan:halt_on_error=1:exitcode=86:print_stacktrace=1" \
    "$@"
status=$?
settled=0
wait_for_carriers "$reports" || settled=1
if show_reports "$reports"; then
    [ "$status" -ne 0 ] || status=1
fi
if [ "$settled" -ne 0 ]; then
    echo "==== processes of this test still run; their reports are looked for at the end of the run ===="
    [ "$status" -ne 0 ] || status=1
fi
[ "$status" -ne 0 ] || rm -rf "$reports"
exit "$status"

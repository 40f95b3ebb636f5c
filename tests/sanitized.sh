#!/bin/sh
# Runs one test command of the sanitized build (LUMO_SANITIZE). Every process
# it starts, servers and their forked children included, writes its
# AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer report to a
# file in a folder of this run; the test fails when any report was written,
# also one of a process whose exit status nobody reads.
set -u
reports=$(mktemp -d "${TMPDIR:-/tmp}/lumo_sanitizer.XXXXXX") || exit 1
ASAN_OPTIONS="log_path=$reports/asan:halt_on_error=1:exitcode=86:detect_leaks=1:strict_string_checks=1"
UBSAN_OPTIONS="log_path=$reports/ubsan:halt_on_error=1:exitcode=86:print_stacktrace=1"
export ASAN_OPTIONS UBSAN_OPTIONS
"$@"
status=$?
for report in "$reports"/*; do
    [ -e "$report" ] || continue
    echo "==== sanitizer report ($(basename "$report")) ===="
    cat "$report"
    [ "$status" -ne 0 ] || status=1
done
rm -rf "$reports"
exit "$status"

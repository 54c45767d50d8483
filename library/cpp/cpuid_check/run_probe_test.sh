#!/bin/sh
# Runs the probe program and checks its exit status and output.
# Usage: run_probe_test.sh EXPECTED_STATUS EXPECTED_TEXT FORBIDDEN_TEXT COMMAND...
expected_status=$1
expected_text=$2
forbidden_text=$3
shift 3
output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output"
if [ "$status" -ne "$expected_status" ]; then
    echo "FAIL: exit status $status, expected $expected_status"
    exit 1
fi
case "$output" in
    *"$expected_text"*) ;;
    *) echo "FAIL: output lacks: $expected_text"; exit 1 ;;
esac
if [ -n "$forbidden_text" ]; then
    case "$output" in
        *"$forbidden_text"*) echo "FAIL: output has: $forbidden_text"; exit 1 ;;
    esac
fi
echo "OK"

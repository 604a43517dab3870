#!/bin/sh
# Stands in for an island program that fails at start, for the launcher
# test that the cause reaches the screen.
echo "failing island: told to fail" >&2
exit 7

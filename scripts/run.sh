#!/usr/bin/env bash
# Sets up and builds the tree, then starts the stand-alone report server.
# Its log goes to logs/lumorunner.log; stop it with Ctrl-C. The port given is
# only a start value: the server binds a port the system chooses and writes it
# to the log ("ready to receive requests") and to its process title.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
mkdir -p logs
echo "Starting the report server; its port and every request are logged in logs/lumorunner.log (Ctrl-C stops it)."
exec build/bin/lumorunner -p 1 -d "$PWD/logs" -f lumorunner.log "$@"

#!/usr/bin/env bash
# Sets up and builds the tree, then starts the stand-alone report server.
# Its log goes to logs/lumorunner.log; stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
mkdir -p logs
exec build/bin/lumorunner -p 0 -d "$PWD/logs" -f lumorunner.log "$@"

#!/usr/bin/env bash
# Sets up and builds the tree, then runs the sample job: build/bin/convoy_sim
# starts a report server of its own, drives one whole job through the sample
# programs (demoscript, democase, demosub, demosection) and has the reports
# written into logs/. Extra arguments go to convoy_sim (see its --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
mkdir -p logs
status=0
build/bin/convoy_sim --logsdir "$PWD/logs" "$@" || status=$?
if [ "$status" -eq 0 ]; then
  echo "Sample job done. Reports: logs/ResultsDetails.xml, logs/ResultsSummary.xml; server log: logs/logfile.log"
else
  echo "Sample job failed (exit status $status); see the messages above and the server log logs/logfile.log" >&2
fi
exit "$status"

#!/usr/bin/env bash
# Installs the module and runs the main job: train, evaluate, save and reload models.
set -euo pipefail
VANTREL_EXTRAS=examples
source "$(dirname "$0")/setup_venv.sh"
.venv/bin/python examples/main_job.py "$@"

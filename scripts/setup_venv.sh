# Sourced by the run scripts: a virtual environment in .venv with the module installed
# with the extras named in $VANTREL_EXTRAS (empty for none).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [ ! -x .venv/bin/python ]; then
  "${PYTHON:-python3}" -m venv .venv
fi
.venv/bin/pip install -q --upgrade pip
.venv/bin/pip install -q ".${VANTREL_EXTRAS:+[$VANTREL_EXTRAS]}"

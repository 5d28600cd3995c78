#!/usr/bin/env bash
# Backs up the example of scripts/example once: example-backup.sh <brennix executable> <run folder>.
# The first call copies the example configuration and its sample folder into the run folder; later
# calls keep that copy (it holds the key the first backup generated), so each call adds a backup.
set -euo pipefail
exe=$(realpath "$1")
run=$2
example="$(cd "$(dirname "$0")" && pwd)/example"

mkdir -p "$run"
run=$(realpath "$run")
if [ ! -f "$run/config.yaml" ]; then
  cp "$example/config.yaml" "$run/config.yaml"
  rm -rf "$run/sample"
  cp -R "$example/sample" "$run/sample"
fi
# The key protecting the configuration's secrets stays with the run folder unless one is set.
export BRENNIX_MACHINE_KEY=${BRENNIX_MACHINE_KEY:-$run/machine.key}

# The source path is relative to the working directory: the run folder.
(cd "$run" && "$exe" --config config.yaml --backup-now)

echo
echo "Backups in $run/target:"
(cd "$run/target" && find . -type f -printf '  %P  (%s bytes)\n' | sort)
echo "Log:            $run/data/logs/brennix.log"
echo "Configuration:  $run/config.yaml (now holding the generated encryption key)"
echo "Machine key:    $BRENNIX_MACHINE_KEY"

#!/usr/bin/env bash
# Installs what is missing, builds the program and backs up the example: the configuration and
# sample folder of scripts/example, copied once into build/example-run. Each run adds a backup.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target brennix
./scripts/example-backup.sh build/brennix build/example-run

#!/usr/bin/env bash
# The tunnel benchmark: 1 GB through a local forward beside ssh -L, and Run("true") beside
# ssh over a control master (see run.sh).
exec bash "$(dirname "$0")/run.sh" tunnel_bench

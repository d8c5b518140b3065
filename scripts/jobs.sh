#!/bin/sh
# Prints how many compile jobs to run at once: one per core, at most one per PER_JOB_MB of the
# memory available now (an OpenVDB translation unit takes 1.5 GB, 3 GB with the sanitizers).
per_job_mb="${1:-2000}"
cores=$(nproc)
available_mb=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo 2>/dev/null)
[ -n "$available_mb" ] || { echo "$cores"; exit 0; }
fit=$(( available_mb / per_job_mb ))
[ "$fit" -ge 1 ] || fit=1
[ "$fit" -lt "$cores" ] && echo "$fit" || echo "$cores"

# Sourced by demo.sh and test.sh: sets jobs to ZY_JOBS, or to the processor
# count when it is unset or empty. Any other value than a positive whole
# number no larger than cmake takes (2147483647) is refused before anything
# is set up or built: a bad value would lose the job limit.
jobs=${ZY_JOBS:-$(nproc)}
case $jobs in
  *[!0-9]*) jobs_ok=no ;;
  *[1-9]*) jobs_ok=yes ;;
  *) jobs_ok=no ;;
esac
if [ "$jobs_ok" = yes ]; then
  # Without its leading zeros; then ten digits at most fit the shell's test.
  jobs=${jobs#"${jobs%%[1-9]*}"}
  if [ ${#jobs} -gt 10 ] || { [ ${#jobs} -eq 10 ] && [ "$jobs" -gt 2147483647 ]; }; then
    jobs_ok=no
  fi
fi
if [ "$jobs_ok" != yes ]; then
  echo "$(basename "$0"): ZY_JOBS=$ZY_JOBS: expected a positive whole number of build jobs, at most 2147483647" >&2
  exit 1
fi

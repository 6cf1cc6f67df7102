# SPDX-License-Identifier: Apache-2.0
# Sourced by the stage scripts: runs commands side by side, at most
# ZEL_JOBS (default 2, one per core) at a time, each with its output in a log
# of its own, and prints the logs in the order the commands were given.
#
#   parallel_start NAME COMMAND [ARG...]   starts COMMAND once fewer than
#                                          ZEL_JOBS run; NAME names its log
#   parallel_finish                        waits for all, prints every log under
#                                          a "-- NAME" line; fails when any
#                                          command failed, naming it
# Any variable a command needs goes in front of it through env, e.g.
#   parallel_start scalar env ZEL_TEST_ISA=scalar build/release/tests/zel_tests
parallel_names=()
parallel_logs=""
parallel_running=0

parallel_start() {
  local name=$1
  shift
  [ -n "$parallel_logs" ] || parallel_logs=$(mktemp -d)
  if [ "$parallel_running" -ge "${ZEL_JOBS:-2}" ]; then
    wait -n || true
    parallel_running=$((parallel_running - 1))
  fi
  # The logs are numbered: a name may hold any character.
  local log="$parallel_logs/${#parallel_names[@]}"
  parallel_names+=("$name")
  (
    status=0
    "$@" >"$log.log" 2>&1 </dev/null || status=$?
    echo "$status" >"$log.status"
  ) &
  parallel_running=$((parallel_running + 1))
}

parallel_finish() {
  local i status failed=()
  wait || true
  for i in "${!parallel_names[@]}"; do
    echo "-- ${parallel_names[$i]}"
    cat "$parallel_logs/$i.log"
    status=$(cat "$parallel_logs/$i.status" 2>/dev/null || echo none)
    [ "$status" = 0 ] || failed+=("${parallel_names[$i]} (exit $status)")
  done
  rm -rf "$parallel_logs"
  parallel_names=()
  parallel_logs=""
  parallel_running=0
  if [ ${#failed[@]} -ne 0 ]; then
    printf 'FAILED: %s\n' "${failed[@]}"
    return 1
  fi
}

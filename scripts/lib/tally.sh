# The test command's verdict: every ctest run and every fuzz target adds to
# one count, and tally_verdict prints it as the last line and sets the exit
# status, so a failure early on is still counted and still fails the run.
tally_passed=0
tally_failed=0
tally_skipped=0

# tally_ctest LOG: adds the counts from ctest's summary in LOG. A run that
# printed no summary (ctest itself failed) counts as one failure.
tally_ctest() {
  local log=$1 line total failed skipped
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  if [ -z "$line" ]; then
    tally_failed=$((tally_failed + 1))
    echo "scripts/test: ctest printed no summary (see $log)" >&2
    return
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  failed=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  # ctest counts a skipped test among the passed ones and lists it apart.
  skipped=$(grep -cE '\((Skipped|Disabled)\)$' "$log" || true)
  tally_passed=$((tally_passed + total - failed - skipped))
  tally_failed=$((tally_failed + failed))
  tally_skipped=$((tally_skipped + skipped))
}

# tally_fuzz FILE: adds the lines "passed TARGET" / "failed TARGET" that
# scripts/fuzz writes to KARVEN_FUZZ_RESULTS. No file: the fuzz run ended
# before any target ran (its build failed), one failure.
tally_fuzz() {
  local file=$1
  if [ ! -s "$file" ]; then
    tally_failed=$((tally_failed + 1))
    return
  fi
  tally_passed=$((tally_passed + $(grep -c '^passed ' "$file" || true)))
  tally_failed=$((tally_failed + $(grep -c '^failed ' "$file" || true)))
}

tally_verdict() {
  stage ""
  [ -z "$stage_summary" ] || printf 'scripts/test: time spent\n%s' "$stage_summary"
  local line="$tally_passed passed, $tally_failed failed"
  [ "$tally_skipped" -eq 0 ] || line+=", $tally_skipped skipped"
  echo "$line"
  [ "$tally_failed" -eq 0 ]
}

# stage NAME: the stage that begins now; the one before it ends here. Each
# stage's length goes into one summary that tally_verdict prints above the
# verdict, so a run says where its time went (installs, builds, each suite).
stage_name=""
stage_start=0
stage_summary=""
stage() {
  local now
  now=$(date +%s)
  if [ -n "$stage_name" ]; then
    stage_summary+="$(printf '  %-34s %4d s' "$stage_name" $((now - stage_start)))"$'\n'
  fi
  stage_name=$1
  stage_start=$now
}

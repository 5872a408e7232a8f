#!/usr/bin/env bash
# The main job, end to end, on a fresh Debian 12 machine: installs what is
# missing, builds orv-agent, records a baseline of this host's system
# directories, users, groups and packages with the example configuration
# (examples/security-configuration.xml) in a temporary work directory, creates
# a file in /etc (which the example watches), and shows `orv-agent check`
# reporting it. The file is removed again at the end. Exits non-zero when the
# check does not report the file.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target orv-agent

agent=build/bin/orv-agent
config=examples/security-configuration.xml
work=$(mktemp -d "${TMPDIR:-/tmp}/orv-demo.XXXXXX")
watched=/etc/orv-demo-$$.conf
cleanup() {
  $SUDO rm -f "$watched"
  $SUDO rm -rf "$work"  # the agent ran with sudo: its files are root's
}
trap cleanup EXIT

echo
echo "== orv-agent init -c $config -w $work"
$SUDO "$agent" init -c "$config" -w "$work"

echo
echo "== a change to a watched file: creating $watched"
echo "demo=$(date +%s)" | $SUDO tee "$watched" >/dev/null

echo
echo "== orv-agent check -c $config -w $work"
set +e
$SUDO "$agent" check -c "$config" -w "$work" | tee "$work/check.txt"
status=${PIPESTATUS[0]}
set -e
echo "(exit status $status: 0 no change, 1 changes found, 2 or more an error)"

if [ "$status" -ne 1 ] || ! grep -q "create .*$watched" "$work/check.txt"; then
  echo "demo: the check did not report $watched" >&2
  exit 1
fi
echo
echo "== the same change as a JSON line in $work/events.jsonl"
$SUDO grep -F "\"key\":\"$watched\"" "$work/events.jsonl"
echo
echo "demo: done"

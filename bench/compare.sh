#!/usr/bin/env bash
# Side by side on one stream served by GStreamer's RTSP server
# (tests/peers/rtsp_server.py --file): CPU per frame (user + system) and peak
# RSS of each receiver, our sample host against FFmpeg and GStreamer.
#
#   bench/compare.sh [BUILD]     BUILD: a build tree with zul_com, zul_host,
#                                zul_regsvr and zul_test_device (default
#                                build/rel; measure a Release build)
#
# Rows:
#   copy    receive + depacketise, no decoding: ffmpeg -c copy, gst-launch
#           rtspsrc ! rtph264depay ! h264parse ! fakesink, and the sample host
#           with decoding off on the caller URL
#   decode  ffmpeg decoding, and the sample host logged in through ZUL_Login
#           to the test device as a type-22 camera (plain RTP), whose relay
#           reaches the server's /live/h264 (a caller URL is never decoded)
#   scale   1, 8 and 32 channels of 720p25 the same way, in one component
# ZUL_BENCH_SCALE="1 8" picks the channel counts; ZUL_BENCH_ROWS="copy decode
# scale" the row groups.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build/rel}" && pwd)
ROWS=${ZUL_BENCH_ROWS:-copy decode scale}
SCALE=${ZUL_BENCH_SCALE:-1 8 32}
STREAMS=$BUILD/bench/streams
FRAMES=1000  # in each file (make_stream.sh)
LIMIT=60     # seconds a run may take; the files last 40 s at 25 fps

for tool in ffmpeg gst-launch-1.0 /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is missing" >&2; exit 2; }
done
for prog in libzul_com.so host/zul_host host/zul_regsvr tests/peers/zul_test_device; do
  [ -e "$BUILD/$prog" ] || { echo "compare.sh: $BUILD/$prog is not built" >&2; exit 2; }
done
bash "$ROOT/bench/make_stream.sh" "$STREAMS" >/dev/null

WORK=$(mktemp -d /tmp/zul_compare_XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A peer started in the background; waits for its port line or file.
start_server() {
  /usr/bin/python3 -u "$ROOT/tests/peers/rtsp_server.py" --limit 36000 \
    --file "/live/h264=$1" >"$WORK/server.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do
    SERVER_PORT=$(awk '/^PORT/{print $2; exit}' "$WORK/server.log")
    [ -n "$SERVER_PORT" ] && return 0
    sleep 0.1
  done
  echo "compare.sh: the RTSP server did not start" >&2
  cat "$WORK/server.log" >&2
  exit 1
}

start_device() {
  rm -f "$WORK/device.port"
  ZUL_TEST_DEVICE_PASSWORD=bench "$BUILD/tests/peers/zul_test_device" --port-file "$WORK/device.port" \
    --user admin --upstream "$SERVER_PORT" --fact Product-ID=154 --fact Stream-Format= \
    >"$WORK/device.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do
    [ -s "$WORK/device.port" ] && { DEVICE_PORT=$(cat "$WORK/device.port"); return 0; }
    sleep 0.1
  done
  echo "compare.sh: the test device did not start" >&2
  exit 1
}

stop_peers() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  PIDS=()
}

"$BUILD/host/zul_regsvr" --store "$WORK/registry.txt" "$BUILD/libzul_com.so" >/dev/null

printf '%-7s %-44s %4s %9s %9s %9s %8s %7s\n' group receiver ch frames ms/frame "x ffmpeg" RSS_MB MB/ch
BASE_MS=""

# measure GROUP NAME CHANNELS STREAM_FRAMES COUNT_FILE_PARSER -- COMMAND...
# Runs the command under /usr/bin/time; the parser prints the frames it saw.
measure() {
  local group=$1 name=$2 channels=$3 served=$4 parser=$5
  shift 6
  local out=$WORK/run.out rc=0
  # Logins come one after another: a few seconds more per channel.
  /usr/bin/time -f '%U %S %M' -o "$WORK/time" timeout "$((LIMIT + 2 * channels))" "$@" >"$out" 2>&1 ||
    rc=$?
  local frames
  frames=$("$parser" "$out")
  # The last line: time puts a note about a failed command before it.
  read -r user sys rss < <(tail -n 1 "$WORK/time") || true
  # 124: the time limit ended a receiver that waits on after the stream
  if [ -z "${rss:-}" ] || { [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ]; }; then
    printf '%-7s %-44s %4s  failed (%s): %s\n' "$group" "$name" "$channels" "$rc" \
      "$(tail -n 1 "$out" | tr -d '\r' | cut -c1-60)"
    return 0
  fi
  # CPU per frame served: every receiver gets the same frames; those it
  # handed on are in the frames column.
  local ms
  ms=$(awk -v u="$user" -v s="$sys" -v n="$((served * channels))" 'BEGIN{printf "%.3f", (u+s)*1000/n}')
  local ratio="-"
  if [ -n "$BASE_MS" ]; then ratio=$(awk -v a="$ms" -v b="$BASE_MS" 'BEGIN{printf "%.2f", a/b}'); fi
  [ "$name" = "ffmpeg -c copy" ] && BASE_MS=$ms && ratio="1.00"
  local mb per
  mb=$(awk -v k="$rss" 'BEGIN{printf "%.1f", k/1024}')
  per=$(awk -v k="$rss" -v c="$channels" 'BEGIN{printf "%.1f", k/1024/c}')
  printf '%-7s %-44s %4s %9s %9s %9s %8s %7s\n' "$group" "$name" "$channels" "$frames" "$ms" \
    "$ratio" "$mb" "$per"
}

ffmpeg_frames() { tr '\r' '\n' <"$1" | awk '/^frame=/{n=$2} END{print n+0}' | sed 's/frame=//'; }
gst_frames() { grep -c 'chain   \*\*\*\|chain \*\*\*' "$1" || true; }
# The host's per-channel totals: "ch N total: frames F ... pictures P".
host_frames() { awk '/total: frames/{f+=$5; for(i=1;i<=NF;i++) if($i=="pictures") p+=$(i+1)} END{printf "%d/%d", f, p}' "$1"; }

# The sample host streaming for the files' length; its password comes from
# the environment (the test device's, below).
export ZUL_HOST_PASSWORD=bench
HOST_STREAM=("$BUILD/host/zul_host" --store "$WORK/registry.txt" stream --user admin --duration 44)

device_channels() {  # N: that many logins of the test device
  local _
  for _ in $(seq "$1"); do printf '127.0.0.1:%s ' "$DEVICE_PORT"; done
}

if [[ " $ROWS " == *" copy "* || " $ROWS " == *" decode "* ]]; then
  start_server "$STREAMS/h264_1080p25.mkv"
  URL="rtsp://127.0.0.1:$SERVER_PORT/live/h264"
  if [[ " $ROWS " == *" copy "* ]]; then
    measure copy "ffmpeg -c copy" 1 $FRAMES ffmpeg_frames -- \
      ffmpeg -hide_banner -nostdin -stats -rtsp_transport tcp -i "$URL" -c copy -f null -
    measure copy "gst rtspsrc ! rtph264depay ! h264parse" 1 $FRAMES gst_frames -- \
      gst-launch-1.0 -v rtspsrc location="$URL" protocols=tcp ! rtph264depay ! h264parse ! \
      fakesink silent=false
    measure copy "zul_host --decode off (caller URL)" 1 $FRAMES host_frames -- \
      "${HOST_STREAM[@]}" --decode off --plain-rtp 1 --codec h264 --mode video "$URL"
  fi
  if [[ " $ROWS " == *" decode "* ]]; then
    start_device
    measure decode "ffmpeg decoding" 1 $FRAMES ffmpeg_frames -- \
      ffmpeg -hide_banner -nostdin -stats -rtsp_transport tcp -i "$URL" -f null -
    measure decode "zul_host decoding (type 22, plain RTP)" 1 $FRAMES host_frames -- \
      "${HOST_STREAM[@]}" --plain-rtp 1 --codec h264 --mode video --color i420 "127.0.0.1:$DEVICE_PORT"
  fi
  stop_peers
fi

# shellcheck disable=SC2046  # device_channels gives one argument per channel
if [[ " $ROWS " == *" scale "* ]]; then
  start_server "$STREAMS/h264_720p25.mkv"
  start_device
  for n in $SCALE; do
    measure scale "zul_host 720p25 decoding" "$n" $FRAMES host_frames -- \
      "${HOST_STREAM[@]}" --workers 8 --plain-rtp 1 --codec h264 --mode video --color i420 \
      $(device_channels "$n")
  done
  stop_peers
fi
echo "frames: what the receiver handed on (host: compressed frames/pictures); ms/frame: CPU" \
  "(user + system) per frame served to each channel; RSS: peak of the process"

#!/usr/bin/env bash
# The benchmark streams, made at bench time (never committed) into the given
# folder of the build tree, and kept there until this script changes:
#   h264_1080p25.h264   1000 frames of testsrc2 at 1920x1080, 25 fps, x264 at 8 Mbit/s
#   h264_720p25.h264    1000 frames of testsrc2 at 1280x720, 25 fps, x264 at 4 Mbit/s
#   h264_<size>.mkv     the same streams in Matroska, which carries their timestamps
#   h264_1080p25.rtp    the 1080p stream through rtph264pay (MTU 1400,
#                       config-interval 1) as an RFC 4571 capture (rtpstreampay:
#                       a 16-bit length before each RTP packet), 90 kHz stamps
# Needs ffmpeg with libx264 and gst-launch-1.0 (gstreamer1.0-tools, plugins
# good and bad). Prints the folder.
set -euo pipefail
OUT=${1:?usage: make_stream.sh <folder>}
SCRIPT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
THREADS=${ZUL_BENCH_THREADS:-4}
mkdir -p "$OUT"

fresh() { [ -s "$1" ] && [ "$1" -nt "$SCRIPT" ]; }

encode() {  # size rate name: a Matroska file (for the timestamps) and its elementary stream
  fresh "$OUT/$3.h264" && fresh "$OUT/$3.mkv" && return 0
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=$1:rate=25" -frames:v 1000 \
    -c:v libx264 -preset veryfast -threads "$THREADS" -b:v "$2" -maxrate "$2" -bufsize "$2" \
    -g 50 -pix_fmt yuv420p "$OUT/$3.part.mkv"
  ffmpeg -hide_banner -loglevel error -y -i "$OUT/$3.part.mkv" -c copy -bsf:v h264_mp4toannexb \
    -f h264 "$OUT/$3.h264"
  mv "$OUT/$3.part.mkv" "$OUT/$3.mkv"
}

encode 1920x1080 8M h264_1080p25
encode 1280x720 4M h264_720p25

if ! fresh "$OUT/h264_1080p25.rtp"; then
  gst-launch-1.0 -q filesrc location="$OUT/h264_1080p25.mkv" ! matroskademux ! h264parse ! \
    video/x-h264,stream-format=byte-stream,alignment=au ! \
    rtph264pay pt=96 mtu=1400 config-interval=1 ! rtpstreampay ! \
    filesink location="$OUT/h264_1080p25.rtp.part"
  mv "$OUT/h264_1080p25.rtp.part" "$OUT/h264_1080p25.rtp"
fi
echo "$OUT"

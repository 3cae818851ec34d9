#!/usr/bin/env bash
# Builds the libFuzzer targets (every fuzz/*_fuzz.cpp) with clang (ASan +
# UBSan) in build/fuzz and runs each for ZUL_FUZZ_SECONDS (20), up to JOBS
# of them at once, on a corpus seeded from the test fixtures and the test
# peers' recorded exchanges. A crash, leak or failed check ends the script
# with a nonzero status once every target has run.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${ZUL_FUZZ_BUILD:-$ROOT/build/fuzz}
SECS=${ZUL_FUZZ_SECONDS:-20}
JOBS=${JOBS:-$(nproc)}
FIX=$ROOT/tests/live/fixtures/depack
CAPTURES=$ROOT/tests/device/fixtures
targets=()
for f in "$ROOT"/fuzz/*_fuzz.cpp; do
  f=${f##*/}
  targets+=("${f%_fuzz.cpp}")
done

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZUL_SANITIZE=ON -DZUL_FUZZ=ON -DZUL_TESTS=OFF -DZUL_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target "${targets[@]/#/fuzz_}" make_fuzz_seeds -j "$JOBS"

# Seeds: the payloads of the RTP captures (behind a headroom byte of 0xFF,
# 1,020 bytes) for the depacketisers; the streams for the probes, for
# ParserBitsHead behind a codec byte (plain RTP); what the test peers answer
# the product's clients for the targets that read answers.
seeds=$BUILD/seeds
rm -rf "$seeds"
mkdir -p "$seeds"
"$BUILD/fuzz/make_fuzz_seeds" "$seeds"
python3 - "$FIX" "$seeds" "$CAPTURES" <<'PY'
import glob, os, struct, sys
fix, out, captures = sys.argv[1], sys.argv[2], sys.argv[3]
def put(target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, name), 'wb').write(data)
for path in glob.glob(os.path.join(fix, '*.rtp')):
    data = open(path, 'rb').read()
    base = os.path.basename(path)
    target = 'depack_' + ('h264' if base.startswith('h264') else
                          'h265' if base.startswith('h265') else 'jpeg')
    pos = n = 0
    while pos + 2 <= len(data):
        size = struct.unpack('>H', data[pos:pos + 2])[0]
        pkt = data[pos + 2:pos + 2 + size]
        pos += 2 + size
        hl = 12 + 4 * (pkt[0] & 15)
        if pkt[0] & 0x10:
            hl += 4 + 4 * struct.unpack('>H', pkt[hl + 2:hl + 4])[0]
        put(target, '%s.%d' % (base, n), b'\xff' + pkt[hl:])
        n += 1
codec = {'.h264': 2, '.h265': 5, '.m4v': 0, '.jpg': 1}
for path in glob.glob(os.path.join(fix, '*')):
    ext = os.path.splitext(path)[1]
    if ext not in codec:
        continue
    data = open(path, 'rb').read()[:4096]
    base = os.path.basename(path)
    if ext == '.h264':
        put('probe_h264_classify', base, data)
        put('probe_h264_info', base, data)
    if ext == '.h265':
        put('probe_h265_info', base, data)
    put('probe_bits_head', base, bytes([0x80 | codec[ext]]) + data)
# The interleaved captures behind a mode byte (codec index, plain RTP, stream
# mode), and the extensions of the vendor capture behind a session byte.
def item(t, d):
    return struct.pack('>HHH', 0xFFFE, 4 + len(d), t) + d
for path in glob.glob(os.path.join(captures, '*.cap')):
    data = open(path, 'rb').read()[:60000]
    base = os.path.basename(path)
    for mode in (0x1A, 0x12, 0x02, 0x0A, 0x03, 0x01, 0x24):
        put('interleaved', '%s.%02x' % (base, mode), bytes([mode]) + data)
    pos = n = 0
    while pos + 4 <= len(data) and n < 8:
        size = struct.unpack('>H', data[pos + 2:pos + 4])[0]
        pkt = data[pos + 4:pos + 4 + size]
        pos += 4 + size
        if len(pkt) < 12 or not pkt[0] & 0x10:
            continue
        at = 12 + 4 * (pkt[0] & 15)
        words = struct.unpack('>H', pkt[at + 2:at + 4])[0]
        put('rtp_ext', '%s.%d' % (base, n), b'\x07' + pkt[at + 4:at + 4 + 4 * words])
        n += 1
texts = [item(0x0F02, b'MOTION:0000000000000100;VLOSS:0000000000001111;CHANNEL:1,3,16'),
         item(0x0F22, b'ALARM:1,2,;RECORD:3,4;ALARM_OUT:101'),
         item(0x0F13, b'DPTZ=on;IRControl=OFF;LEDLevel=3;StreamFormat=H264'),
         item(0x0F0F, bytes([2, 0x10, 1, 2, 3, 0, 1, 0, 2, 0, 3, 0, 4,
                             0x11, 1, 0, 0, 0, 5, 0, 0, 0, 6, 0x19, 0, 0x88, 0, 0, 1, 0, 0, 0, 2])),
         item(0x0F12, bytes([1, 2, 0x47, 0x6D, 0x9B, 0x81, 0, 0, 0, 9])),
         item(0x0F23, bytes([0, 0, 0, 1, 0x47, 0x6D, 0x9B, 0x81])),
         item(0x0F15, bytes([2, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5])),
         item(0x0F16, bytes([0, 1, 0, 2, 0, 3, 0, 4, 0x81])),
         item(0x0F0B, bytes([0, 40, 0, 0, 0, 0]))]
put('rtp_ext', 'items', b'\x07' + b''.join(texts))
# The UDP forms take datagrams behind their 16-bit lengths, as the RTP
# captures hold them: video by the capture's codec (index 2 H.264, 3 H.265,
# 1 Motion JPEG) in plain RTP, and the µ-law packets of the interleaved
# capture as audio.
def whole(packets, limit=60000):
    out = b''
    for p in packets:
        if len(out) + 2 + len(p) > limit:
            break
        out += struct.pack('>H', len(p)) + p
    return out
def rtp_packets(data):
    pos, out = 0, []
    while pos + 2 <= len(data):
        size = struct.unpack('>H', data[pos:pos + 2])[0]
        out.append(data[pos + 2:pos + 2 + size])
        pos += 2 + size
    return out
for path in glob.glob(os.path.join(fix, '*.rtp')):
    base = os.path.basename(path)
    index = 2 if base.startswith('h264') else 3 if base.startswith('h265') else 1
    put('stream_forms', 'udp_' + base, bytes([1 | index << 2 | 0x20]) +
        whole(rtp_packets(open(path, 'rb').read())))
for path in glob.glob(os.path.join(captures, 'gst_*.cap')):
    data = open(path, 'rb').read()
    pos, audio = 0, []
    while pos + 4 <= len(data):
        channel = data[pos + 1]
        size = struct.unpack('>H', data[pos + 2:pos + 4])[0]
        if channel == 2:
            audio.append(data[pos + 4:pos + 4 + size])
        pos += 4 + size
    put('stream_forms', 'udp_audio_' + os.path.basename(path), bytes([2 | 0x20]) + whole(audio))
PY

# One target: its log in $BUILD/<target>.log, its status in $BUILD/<target>.rc.
run_target() {
  local t=$1 corpus=$BUILD/corpus/$1 rc=0 maxlen=()
  mkdir -p "$corpus" "$seeds/$t"
  # The interleaved receiver reads streams longer than libFuzzer's default.
  [ "$t" = interleaved ] && maxlen=(-max_len=65536)
  "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECS" -print_final_stats=1 -rss_limit_mb=2048 \
    "${maxlen[@]}" -timeout=60 -artifact_prefix="$BUILD/crash-$t-" "$corpus" "$seeds/$t" \
    >"$BUILD/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$BUILD/$t.rc"
}

echo "fuzzing ${#targets[@]} targets, ${SECS}s each, up to $JOBS at once"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  rm -f "$BUILD/$t.rc"
  run_target "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  rc=$(cat "$BUILD/$t.rc" 2>/dev/null || echo missing)
  if [ "$rc" = 0 ]; then
    echo "fuzz_$t: $(grep -E "stat::number_of_executed_units" "$BUILD/$t.log" || true)"
  else
    tail -60 "$BUILD/$t.log"
    echo "fuzz_$t failed ($rc)"
    failed=1
  fi
done
exit "$failed"

#!/usr/bin/env bash
# scripts/conversion-fingerprint.sh BUILD OUTDIR
# Converts one generated clip of every kind (and a few more: 5.1 AC-3, a
# turned clip, 10-bit HEVC, VP9, 96 kHz FLAC, PAL anamorphic) with every
# profile, and writes OUTDIR/fingerprint.txt: per output its md5, byte size
# and probe JSON. Two runs, before and after a change that must not change
# conversions, are compared with diff.
set -u
build=$(realpath "$1")
out=$2
rm -rf "$out"
mkdir -p "$out/media" "$out/conv"
cd "$out"
"$build/bin/tavrelle-mkmedia" all media --duration 1.5 >/dev/null 2>&1
extra=(
  "mkv media/x-51.mkv --layout 5.1 --audio-encoder ac3"
  "mp4 media/x-rot90.mp4 --rotate 90 --pattern 1"
  "mkv media/x-hevc10.mkv --video-encoder libx265 --pix-fmt yuv420p10le"
  "mkv media/x-vp9.mkv --video-encoder libvpx-vp9"
  "mkv media/x-hires.mkv --sample-rate 96000 --sample-fmt s32 --audio-encoder flac"
  "avi media/x-pal.avi --size 720x576 --sar 16:15"
)
for e in "${extra[@]}"; do
  # shellcheck disable=SC2086 # the entry is a word list
  "$build/bin/tavrelle-mkmedia" $e --duration 1.5 >/dev/null 2>&1
done
profiles=$("$build/bin/tavrelle-cli" profiles | grep -cE '^ *[0-9]+')
: >fingerprint.txt
for p in $(seq 1 "$profiles"); do
  mkdir -p "conv/p$p"
  for f in media/*; do
    case "$f" in *.bin) continue ;; esac
    "$build/bin/tavrelle-cli" convert --profile "$p" --out "conv/p$p" "$f" >/dev/null 2>&1
    status=$?
    echo "p$p $(basename "$f") exit=$status" >>fingerprint.txt
  done
done
find conv -type f | sort | while read -r o; do
  echo "$o $(md5sum <"$o" | cut -c1-32) $(stat -c %s "$o")" >>fingerprint.txt
  "$build/bin/tavrelle-cli" probe "$o" 2>&1 | sed "s#$PWD/##g" >>fingerprint.txt
done
echo "$out/fingerprint.txt"

#!/usr/bin/env bash
# The player's remux at encode level 2 (video and sound both encoded, as the remux does when the page cannot
# take the file's own streams): how many times real time ffmpeg encodes 1080p H.264 with AC-3 sound into the
# fragmented MP4 the player reads. Prints the median of the rounds and the load average beside it.
#
#   bench/play_encode.sh            ROUNDS=5 SECONDS_LONG=30 bench/play_encode.sh
set -euo pipefail

rounds=${ROUNDS:-3}
long=${SECONDS_LONG:-30}
command -v ffmpeg >/dev/null || { echo "needs ffmpeg" >&2; exit 1; }

dir=$(mktemp -d /dev/shm/jorv-play-bench.XXXXXX)
trap 'rm -rf "$dir"' EXIT

ff() { ffmpeg -hide_banner -nostdin -loglevel error -y "$@"; }
ff -f lavfi -i "testsrc2=size=1920x1080:rate=24:duration=$long" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$long" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 48 -c:a ac3 -ac 6 "$dir/film.mkv"

# The remux's own arguments for an encoded run (core/play/remux.cpp), read from tmpfs, written to nowhere.
times=()
for _ in $(seq "$rounds"); do
  start=$(date +%s.%N)
  ff -i "$dir/film.mkv" -map 0:v:0 -map 0:a:0 -sn -dn \
    -c:v libx264 -preset veryfast -profile:v high -level:v 4.0 -b:v 6M -g 60 \
    -vf "scale='min(1920,iw)':-2,format=yuv420p" -c:a aac -b:a 192k -ac 2 \
    -f mp4 -movflags frag_keyframe+empty_moov+default_base_moof+frag_discont -frag_duration 2000000 \
    -flush_packets 1 /dev/null
  end=$(date +%s.%N)
  times+=("$(echo "$end - $start" | bc -l)")
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p")
printf 'libx264 at encode level 2, 1080p: %.2f x real time (median of %d rounds of %d s; wall %.2f s)\n' \
  "$(echo "$long / $median" | bc -l)" "$rounds" "$long" "$median"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

#!/bin/sh
# Draws the soak's free-heap curve: scripts/soak_plot.sh SOAK.csv OUT.svg
# (the CSV of tern_soak --csv: minute, boot, free heap; gnuplot from Debian's gnuplot-nox).
# The sample taken at each start-up (before the services have taken their memory) is drawn apart.
set -eu
csv=$1 out=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
awk -F, -v dir="$tmp" 'NR > 1 { f = ($2 != last) ? "/boot.dat" : "/run.dat"; last = $2;
  print $1 / 60.0, $3 / 1024.0 > (dir f) }' "$csv"
gnuplot <<GNUPLOT
set terminal svg size 900,420 dynamic font "sans,11"
set output "$out"
set key top right
set title "Free heap during the soak, sampled every simulated minute"
set xlabel "simulated time (hours)"
set ylabel "free heap (KiB)"
set yrange [0:*]
set grid
plot "$tmp/run.dat" using 1:2 with points pointtype 7 pointsize 0.3 lc rgb "#1f5fa8" title "running", \
     "$tmp/boot.dat" using 1:2 with points pointtype 6 pointsize 0.6 lc rgb "#c0504d" title "at start-up (after a reset or power cut)"
GNUPLOT

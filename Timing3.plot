set output 'Timing3.svg
set terminal svg
set multiplot
set grid
set title "Clients end date"
set xlabel "audio cycles"
set ylabel "usec"
plot "/tmp/tmpb4b1gklr.log" using 1 title "Audio period" with lines, "/tmp/tmpb4b1gklr.log" using 8 title "ALSA Capture/41" with lines
unset multiplot
unset output

set output 'Timing4.svg
set terminal svg
set multiplot
set grid
set title "Clients scheduling latency"
set xlabel "audio cycles"
set ylabel "usec"
plot "/tmp/tmpb4b1gklr.log" using 9 title "ALSA Capture/41" with lines
unset multiplot
unset output

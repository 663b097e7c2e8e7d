set output 'Timing5.svg
set terminal svg
set multiplot
set grid
set title "Clients duration"
set xlabel "audio cycles"
set ylabel "usec"
plot "/tmp/tmpb4b1gklr.log" using 10 title "ALSA Capture/41" with lines
unset multiplot
unset output

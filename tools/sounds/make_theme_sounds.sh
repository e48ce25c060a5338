#!/bin/sh
# Makes the start and stop sounds of every built-in theme with sox, into resources/.
# Each start sound rises and each stop sound falls, so the two are told apart by ear.
set -eu
out="$(dirname "$0")/../../resources"
mkdir -p "$out"
rate=44100
make() {  # theme start-args stop-args
  sox -n -r $rate -b 16 -c 1 "$out/$1_start.wav" $2
  sox -n -r $rate -b 16 -c 1 "$out/$1_stop.wav" $3
}
make marimba "synth 0.12 sine 784 fade q 0.005 0.12 0.1 : synth 0.14 sine 1175 fade q 0.005 0.14 0.12 vol 0.6" \
             "synth 0.12 sine 1175 fade q 0.005 0.12 0.1 : synth 0.14 sine 784 fade q 0.005 0.14 0.12 vol 0.6"
make pop     "synth 0.06 sine 400-900 fade q 0.002 0.06 0.04 vol 0.7" \
             "synth 0.06 sine 900-400 fade q 0.002 0.06 0.04 vol 0.7"
make click   "synth 0.012 square 2000 fade h 0.001 0.012 0.008 vol 0.5" \
             "synth 0.012 square 1400 fade h 0.001 0.012 0.008 vol 0.5"
make tick    "synth 0.02 sine 3000 fade q 0.001 0.02 0.015 vol 0.5" \
             "synth 0.02 sine 2200 fade q 0.001 0.02 0.015 vol 0.5"
make chime   "synth 0.35 pluck 1047 fade q 0.005 0.35 0.3 vol 0.6" \
             "synth 0.35 pluck 784 fade q 0.005 0.35 0.3 vol 0.6"
make bell    "synth 0.4 sine 880 sine 1760 fade q 0.002 0.4 0.38 vol 0.4" \
             "synth 0.4 sine 660 sine 1320 fade q 0.002 0.4 0.38 vol 0.4"
make glass   "synth 0.25 sine 2093 fade q 0.002 0.25 0.24 vol 0.4" \
             "synth 0.25 sine 1568 fade q 0.002 0.25 0.24 vol 0.4"
make blip    "synth 0.05 square 1200 fade h 0.002 0.05 0.02 vol 0.3" \
             "synth 0.05 square 800 fade h 0.002 0.05 0.02 vol 0.3"
make studio  "synth 0.15 triangle 523 fade q 0.01 0.15 0.1 : synth 0.15 triangle 659 fade q 0.01 0.15 0.1 vol 0.6" \
             "synth 0.15 triangle 659 fade q 0.01 0.15 0.1 : synth 0.15 triangle 523 fade q 0.01 0.15 0.1 vol 0.6"
make knock   "synth 0.05 brownnoise lowpass 600 fade q 0.001 0.05 0.045 vol 0.9" \
             "synth 0.05 brownnoise lowpass 400 fade q 0.001 0.05 0.045 vol 0.9"
make whoosh  "synth 0.3 pinknoise bandpass 1500 2q fade q 0.15 0.3 0.15 vol 0.5" \
             "synth 0.3 pinknoise bandpass 700 2q fade q 0.15 0.3 0.15 vol 0.5"
make pluck   "synth 0.25 pluck 659 fade q 0.002 0.25 0.2 vol 0.7" \
             "synth 0.25 pluck 440 fade q 0.002 0.25 0.2 vol 0.7"

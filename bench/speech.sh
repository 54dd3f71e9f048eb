# Sourced by the benchmark scripts that speak their test sentences.
# speak VOICE SPEED TEXT OUT.raw: espeak-ng's sentence as 16-bit raw at 16 kHz; -D (no dither), so
# every run hears the same. SPEECH_HIGHPASS=HZ high-passes it there first (two poles, as sox's
# highpass): espeak-ng's output sits off zero and mixgen's rooms pass 0 Hz with a gain of over a
# hundred, so without it the lowest hertz are much of a reverberant mixture's energy
# (bench/README.md, "The lowest hertz of the speech mixtures"). Unset, the sentences are as the
# tables that predate it measured them.
speak() {
  espeak-ng -v "$1" -s "$2" -w "$4.wav" "$3"
  sox -q -D -G "$4.wav" -r 16000 -b 16 -e signed -c 1 -t raw "$4" ${SPEECH_HIGHPASS:+highpass "$SPEECH_HIGHPASS"}
}

# Sourced by the benchmark scripts that speak their test sentences.
# speak VOICE SPEED TEXT OUT.raw: espeak-ng's sentence as 16-bit raw at 16 kHz; -D (no dither), so
# every run hears the same.
speak() {
  espeak-ng -v "$1" -s "$2" -w "$4.wav" "$3"
  sox -q -D -G "$4.wav" -r 16000 -b 16 -e signed -c 1 -t raw "$4"
}

/* Whether the first bytes of a file are the signature of a sound-file container. Plain C, so that
 * the virtual sound device (a C preload library) asks the same question as the programs.
 *
 * libsndfile also guesses some containers from a few bytes that raw PCM can begin with as well
 * (an MPEG frame sync is the samples -1, 0; a MAT4 header the samples 0, 0, 1, 0, 1, 0), and would
 * then read a raw recording as something else. A file is therefore a sound file only when it
 * starts with one of these signatures of four or more bytes, or is MPEG audio named as such. */
#ifndef VELORA_SOUND_SIGNATURE_H
#define VELORA_SOUND_SIGNATURE_H

#include <stddef.h>
#include <string.h>

static inline int sound_signature(const unsigned char* head, size_t n) {
  static const char* const kSignatures[] = {
      "RIFF", "RIFX", "RF64", "riff" /* W64 */, "FORM" /* AIFF, 8SVX */, "fLaC", "OggS",
      "caff", ".snd", "dns.", "NIST", "Crea" /* VOC */, "MATL" /* MAT5 */, "PVF1",
      "Exte" /* XI */, "ALaw" /* WVE */, "2BIT" /* AVR */, "fap ", " paf", "ID3" /* tagged MPEG */,
  };
  size_t k;
  for (k = 0; k < sizeof kSignatures / sizeof kSignatures[0]; ++k) {
    const size_t len = strlen(kSignatures[k]);
    if (n >= len && memcmp(head, kSignatures[k], len) == 0) return 1;
  }
  return 0;
}

/* MPEG audio without a tag has no signature, only frame syncs; it is taken as such by its name. */
static inline int mpeg_audio_name(const char* path) {
  static const char* const kNames[] = {".mp3", ".mp2", ".mp1", ".mpa", ".mpga", ".m1a", ".m2a"};
  const char* dot = strrchr(path, '.');
  size_t k;
  if (!dot || strchr(dot, '/')) return 0;
  for (k = 0; k < sizeof kNames / sizeof kNames[0]; ++k) {
    const char* a = dot;
    const char* b = kNames[k];
    while (*a && *b && (*a | 0x20) == *b) ++a, ++b; /* ASCII case-insensitive */
    if (!*a && !*b) return 1;
  }
  return 0;
}

#endif

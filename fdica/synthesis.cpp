// The table of synthesis forms: the one place where a form is chosen by its name.
#include "synthesis.h"

#include <cstring>

const SYNTHESIS kSynthesisForms[kSynthesisFormCount] = {
    {"fir", synthesise_fir},
    {"stft", synthesise_stft},
};

int find_synthesis(const char* name) {
  for (int i = 0; i < kSynthesisFormCount; ++i)
    if (std::strcmp(name, kSynthesisForms[i].name) == 0) return i;
  return -1;
}

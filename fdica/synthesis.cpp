// The table of synthesis forms: the one place where a form is chosen by its name.
#include "synthesis.h"

#include <cstring>

const RESYNTHESIS kResynthesisForms[kResynthesisFormCount] = {
    {"fir", resynthesise_fir},
    {"stft", resynthesise_stft},
};

int find_resynthesis(const char* name) {
  for (int i = 0; i < kResynthesisFormCount; ++i)
    if (std::strcmp(name, kResynthesisForms[i].name) == 0) return i;
  return -1;
}

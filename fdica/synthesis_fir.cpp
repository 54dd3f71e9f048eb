// The FIR form: the filters as n-tap impulse responses, convolved linearly (lib/sigpro).
#include "sigpro.h"
#include "synthesis.h"

void resynthesise_fir(const C3D& P, const C3D& X, const RVector&, int, int shift, RMatrix& y) {
  linear_separate(P, X, shift, y);
}

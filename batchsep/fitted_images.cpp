// Images fitted to the recorded microphones: made through the pseudo-inverse, analysed again,
// scaled per bin by least squares, made again.
#include "fitted_images.h"

#include <functional>
#include <system_error>
#include <thread>

#include "fft.h"
#include "mathtool.h"
#include "projection_back.h"

namespace {

// Runs a and b, b on a second thread where threads > 1 and one can be had.
void both(int threads, const std::function<void()>& a, const std::function<void()>& b) {
  std::thread second;
  if (threads > 1) {
    try {
      second = std::thread(b);
    } catch (const std::system_error&) {
      // no thread to be had: this one runs both
    }
  }
  a();
  if (second.joinable()) second.join();
  else b();
}

// The spectrum of frame t of x (frames `shift` apart, window w over their first window_size
// points, zero-padded to frame's size).
template <typename Sample>
void analyse_frame(const Sample* x, size_t t, const RVector& w, int window_size, int shift, CVector& frame,
                   CVector& spectrum) {
  const Sample* src = x + t * static_cast<size_t>(shift);
  for (int k = 0; k < window_size; ++k) frame[k] = COMPLEX{src[k] * w[k], 0.0};
  fft(static_cast<int>(frame.size()), frame, spectrum);
}

// c [bin][source], the fitted scales of the two images a and b (laid out as the synthesis lays
// out its rows) against the recorded microphone r, over T frames of n points.
void fit_bins(const std::vector<float>& r, const RVector& a, const RVector& b, const RVector& w, int window_size,
              int shift, int n, size_t T, int first_bin, CMatrix& c) {
  const int half = n / 2;
  CMatrix cross(half + 1, CVector(2, c_zero()));  // sum_t r conj(y_s)
  RVector p0(half + 1, 0.0), p1(half + 1, 0.0);
  CVector q(half + 1, c_zero());  // sum_t y_0 conj(y_1)
  CVector frame(n, c_zero()), R(n), A(n), B(n);
  const size_t edge = static_cast<size_t>((window_size + shift - 1) / shift - 1);
  for (size_t t = edge; t + edge < T; ++t) {
    analyse_frame(r.data(), t, w, window_size, shift, frame, R);
    analyse_frame(a.data() + n / 2, t, w, window_size, shift, frame, A);
    analyse_frame(b.data() + n / 2, t, w, window_size, shift, frame, B);
    for (int f = first_bin; f <= half; ++f) {
      cross[f][0] = c_add(cross[f][0], c_mul(R[f], c_conj(A[f])));
      cross[f][1] = c_add(cross[f][1], c_mul(R[f], c_conj(B[f])));
      p0[f] += c_power(A[f]);
      p1[f] += c_power(B[f]);
      q[f] = c_add(q[f], c_mul(A[f], c_conj(B[f])));
    }
  }
  c.assign(half + 1, CVector(2, c_one()));
  for (int f = first_bin; f <= half; ++f) {
    const double lambda = kFitRidge * 0.5 * (p0[f] + p1[f]);
    const double s0 = p0[f] + lambda, s1 = p1[f] + lambda;
    const COMPLEX x0 = c_add(cross[f][0], c_val(lambda, 0.0)), x1 = c_add(cross[f][1], c_val(lambda, 0.0));
    const double det = s0 * s1 - c_power(q[f]);
    // Silent, or the two images one signal to rounding: the inverse would be noise.
    if (!(det > 1e-12 * s0 * s1)) continue;
    // (S + lambda I)^-1 = [s1, -q; -conj(q), s0] / det
    c[f][0] = c_mul_c(c_sub(c_mul_c(x0, s1), c_mul(x1, c_conj(q[f]))), 1.0 / det);
    c[f][1] = c_mul_c(c_sub(c_mul_c(x1, s0), c_mul(x0, q[f])), 1.0 / det);
  }
}

}  // namespace

void fit_images(const C3D& W, const C3D& X, const RECORDED& recorded, const RESYNTHESIS& synthesis, const RVector& w,
                int window_size, int shift, size_t length, int first_bin, int threads, const FDICA_CONSTANTS& k,
                std::vector<RMatrix>& images) {
  const int n = static_cast<int>(X[0][0].size());
  const size_t T = X[0].size();
  images.assign(2, RMatrix());
  // Both sources' images through the pseudo-inverse, a source to a thread.
  C3D P[2];  // [bin][microphone][input]
  auto image = [&](int s) {
    init_3d(P[s], n, 2, 2);
    images[s].assign(2, RVector(length, 0.0));
    ProjectionBack_eachSource(W, P[s], s, k);
    synthesis.run(P[s], X, w, window_size, shift, images[s]);
  };
  both(threads, [&] { image(0); }, [&] { image(1); });

  // The scales, a microphone to a thread; then that microphone's two images made again with them,
  // over the rows of the first ones.
  auto fit = [&](int m) {
    CMatrix c;
    fit_bins(recorded[m], images[0][m], images[1][m], w, window_size, shift, n, T, first_bin, c);
    C3D Q;  // [bin][source][input]: row s is source s's filter to microphone m, scaled
    init_3d(Q, n, 2, 2);
    for (int f = 1; f <= n / 2; ++f)
      for (int s = 0; s < 2; ++s)
        for (int j = 0; j < 2; ++j) Q[f][s][j] = c_mul(c[f][s], P[s][f][m][j]);
    for (int f = n / 2 + 1; f < n; ++f)
      for (int s = 0; s < 2; ++s)
        for (int j = 0; j < 2; ++j) Q[f][s][j] = c_conj(Q[n - f][s][j]);
    RMatrix rows(2);
    for (int s = 0; s < 2; ++s) rows[s].swap(images[s][m]);
    synthesis.run(Q, X, w, window_size, shift, rows);
    for (int s = 0; s < 2; ++s) rows[s].swap(images[s][m]);
  };
  both(threads, [&] { fit(0); }, [&] { fit(1); });
}

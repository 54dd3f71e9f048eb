#include <cstddef>

#include "types.h"

// Resizing level by level keeps every element that lies inside the new bounds.
template <class T3>
static void resize_3d(T3& container, int P, int Q, int R) {
  container.resize(static_cast<size_t>(P));
  for (auto& m : container) {
    m.resize(static_cast<size_t>(Q));
    for (auto& row : m) row.resize(static_cast<size_t>(R));
  }
}

void init_3d(R3D& container, int P, int Q, int R) { resize_3d(container, P, Q, R); }
void init_3d(C3D& container, int P, int Q, int R) { resize_3d(container, P, Q, R); }

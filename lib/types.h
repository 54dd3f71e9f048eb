// Plain complex record and the nested containers every part of Velora is built from.
#pragma once

#include <vector>

// One complex value; stored in files real part first.
struct COMPLEX {
  double real;
  double img;
};

// Nested growable arrays, indexed from 0; a level's extent is the size of its first member.
typedef std::vector<COMPLEX> CVector;        // [element]
typedef std::vector<CVector> CMatrix;        // [row][column]
typedef std::vector<CMatrix> C3D;            // [first][second][third]
typedef std::vector<double> RVector;         // [element]
typedef std::vector<RVector> RMatrix;        // [row][column]
typedef std::vector<RMatrix> R3D;            // [first][second][third]
typedef std::vector<std::vector<int> > IMatrix;  // [row][column]

// Resize (not clear) to P x Q x R; new elements are zero, old ones inside the bounds keep their values.
void init_3d(R3D& container, int P, int Q, int R);
void init_3d(C3D& container, int P, int Q, int R);

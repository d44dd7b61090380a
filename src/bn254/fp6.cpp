#include "bn254/fp6.hpp"

namespace bn254 {

// v0 = a0 b0, v1 = a1 b1, v2 = a2 b2;
// c0 = v0 + xi ((a1 + a2)(b1 + b2) - v1 - v2)
// c1 = (a0 + a1)(b0 + b1) - v0 - v1 + xi v2
// c2 = (a0 + a2)(b0 + b2) - v0 - v2 + v1
Fp6 Fp6::operator*(const Fp6& b) const noexcept {
  const Fp2 v0 = c0 * b.c0, v1 = c1 * b.c1, v2 = c2 * b.c2;
  const Fp2 t0 = (c1 + c2) * (b.c1 + b.c2) - v1 - v2;
  const Fp2 t1 = (c0 + c1) * (b.c0 + b.c1) - v0 - v1;
  const Fp2 t2 = (c0 + c2) * (b.c0 + b.c2) - v0 - v2;
  return {v0 + t0.mul_by_xi(), t1 + v2.mul_by_xi(), t2 + v1};
}

// s0 = a0^2, s1 = 2 a0 a1, s2 = (a0 - a1 + a2)^2, s3 = 2 a1 a2, s4 = a2^2;
// c0 = s0 + xi s3, c1 = s1 + xi s4, c2 = s1 + s2 + s3 - s0 - s4.
Fp6 Fp6::square() const noexcept {
  const Fp2 s0 = c0.square();
  const Fp2 s1 = (c0 * c1).dbl();
  const Fp2 s2 = (c0 - c1 + c2).square();
  const Fp2 s3 = (c1 * c2).dbl();
  const Fp2 s4 = c2.square();
  return {s0 + s3.mul_by_xi(), s1 + s4.mul_by_xi(), s1 + s2 + s3 - s0 - s4};
}

// The Karatsuba product with b2 = 0: v2 and its terms vanish.
Fp6 Fp6::mul_by_01(const Fp2& b0, const Fp2& b1) const noexcept {
  const Fp2 v0 = c0 * b0, v1 = c1 * b1;
  const Fp2 t0 = ((c1 + c2) * b1 - v1).mul_by_xi();
  const Fp2 t1 = (c0 + c1) * (b0 + b1) - v0 - v1;
  const Fp2 t2 = (c0 + c2) * b0 - v0 + v1;
  return {v0 + t0, t1, t2};
}

// (c0 + c1 v + c2 v^2) b1 v = xi c2 b1 + c0 b1 v + c1 b1 v^2.
Fp6 Fp6::mul_by_1(const Fp2& b1) const noexcept {
  return {(c2 * b1).mul_by_xi(), c0 * b1, c1 * b1};
}

// The adjugate over the norm: t0 = a0^2 - xi a1 a2, t1 = xi a2^2 - a0 a1, t2 = a1^2 - a0 a2;
// a (t0 + t1 v + t2 v^2) = a0 t0 + xi (a2 t1 + a1 t2) in Fp2.
Fp6 Fp6::inverse() const noexcept {
  const Fp2 t0 = c0.square() - (c1 * c2).mul_by_xi();
  const Fp2 t1 = c2.square().mul_by_xi() - c0 * c1;
  const Fp2 t2 = c1.square() - c0 * c2;
  const Fp2 norm_inv = (c0 * t0 + (c2 * t1 + c1 * t2).mul_by_xi()).inverse();
  return {t0 * norm_inv, t1 * norm_inv, t2 * norm_inv};
}

}  // namespace bn254

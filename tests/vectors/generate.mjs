// Writes bn254_vectors.json: BN254 points, their encodings, sums and scalar multiples computed with
// @noble/curves, an implementation independent of ours. Compressed forms are built here by our
// flag rules (0x80: greater root, G2 roots ordered on (c1, c0); 0x40: identity).
// Deterministic: inputs come from SHA-256 in counter mode over a fixed seed, so a re-run writes
// the same file. Run: npm ci && node generate.mjs
import { createHash } from 'node:crypto';
import { writeFileSync, readFileSync } from 'node:fs';
import { bn254 } from '@noble/curves/bn254.js';

const G1 = bn254.G1.Point;
const G2 = bn254.G2.Point;
const Fp = bn254.fields.Fp;
const Fp2 = bn254.fields.Fp2;
const p = Fp.ORDER;
const r = G1.Fn.ORDER;

const SEED = 'bn254-vectors-v1';
let counter = 0;
function randBig() {
  const h = createHash('sha256').update(`${SEED}/${counter++}`).digest('hex');
  return BigInt('0x' + h);
}
const randScalar = () => (randBig() % (r - 1n)) + 1n;
const randFp = () => randBig() % p;
const randFp2 = () => Fp2.create({ c0: randFp(), c1: randFp() });

const hex32 = (v) => v.toString(16).padStart(64, '0');
const upperHalf = (v) => v > p - v; // as integers; 0 is not upper
const fp2Upper = (y) => (y.c1 !== 0n ? upperHalf(y.c1) : upperHalf(y.c0));
const setFlag = (hex, flag) => (parseInt(hex.slice(0, 2), 16) | flag).toString(16).padStart(2, '0') + hex.slice(2);

function g1Uncompressed(P) {
  if (P.is0()) return '00'.repeat(64);
  const { x, y } = P.toAffine();
  return hex32(x) + hex32(y);
}
function g1Compressed(P) {
  if (P.is0()) return '00'.repeat(32);
  const { x, y } = P.toAffine();
  return upperHalf(y) ? setFlag(hex32(x), 0x80) : hex32(x);
}
function g2Uncompressed(Q) {
  if (Q.is0()) return '00'.repeat(128);
  const { x, y } = Q.toAffine();
  return hex32(x.c1) + hex32(x.c0) + hex32(y.c1) + hex32(y.c0);
}
function g2Compressed(Q) {
  if (Q.is0()) return '00'.repeat(64);
  const { x, y } = Q.toAffine();
  const h = hex32(x.c1) + hex32(x.c0);
  return fp2Upper(y) ? setFlag(h, 0x80) : h;
}

const out = {
  oracle: `@noble/curves ${JSON.parse(readFileSync(new URL('./node_modules/@noble/curves/package.json', import.meta.url))).version}`,
  seed: SEED,
};

// Points k*G with their encodings.
out.g1_points = [];
for (let i = 0; i < 24; i++) {
  const k = randScalar();
  const P = G1.BASE.multiply(k);
  out.g1_points.push({ k: hex32(k), uncompressed: g1Uncompressed(P), compressed: g1Compressed(P) });
}
out.g2_points = [];
for (let i = 0; i < 24; i++) {
  const k = randScalar();
  const Q = G2.BASE.multiply(k);
  out.g2_points.push({ k: hex32(k), uncompressed: g2Uncompressed(Q), compressed: g2Compressed(Q) });
}

// Sums a + b, including a + a and a + (-a).
function sums(G, count, uncompressed) {
  const list = [];
  for (let i = 0; i < count; i++) {
    const A = G.BASE.multiply(randScalar());
    let B;
    if (i === 0) B = A;
    else if (i === 1) B = A.negate();
    else B = G.BASE.multiply(randScalar());
    list.push({ a: uncompressed(A), b: uncompressed(B), sum: uncompressed(A.add(B)) });
  }
  return list;
}
out.g1_sums = sums(G1, 16, g1Uncompressed);
out.g2_sums = sums(G2, 16, g2Uncompressed);

// Scalar multiples k*P of random points, with k = 1, 2, r - 1 and random k.
function multiples(G, count, uncompressed) {
  const list = [];
  const fixed = [1n, 2n, r - 1n];
  for (let i = 0; i < count; i++) {
    const P = G.BASE.multiply(randScalar());
    const k = i < fixed.length ? fixed[i] : randScalar();
    list.push({ point: uncompressed(P), k: hex32(k), product: uncompressed(P.multiply(k)) });
  }
  return list;
}
out.g1_multiples = multiples(G1, 12, g1Uncompressed);
out.g2_multiples = multiples(G2, 12, g2Uncompressed);

// Twist points from random x (almost never in the subgroup), their cofactor-cleared images
// (always in it), and the oracle's subgroup verdict.
const bTwist = Fp2.div(Fp2.create({ c0: 3n, c1: 0n }), Fp2.create({ c0: 9n, c1: 1n }));
out.g2_twist_points = [];
out.g2_no_point = [];
while (out.g2_twist_points.length < 16 || out.g2_no_point.length < 8) {
  const x = randFp2();
  const rhs = Fp2.add(Fp2.mul(Fp2.sqr(x), x), bTwist);
  let y;
  try {
    y = Fp2.sqrt(rhs);
  } catch {
    if (out.g2_no_point.length < 8) {
      const h = hex32(x.c1) + hex32(x.c0);
      out.g2_no_point.push({ compressed: counter % 2 ? setFlag(h, 0x80) : h });
    }
    continue;
  }
  if (out.g2_twist_points.length >= 16) continue;
  if (randBig() % 2n) y = Fp2.neg(y);
  const Q = G2.fromAffine({ x, y });
  const cleared = Q.clearCofactor();
  for (const T of [Q, cleared]) {
    out.g2_twist_points.push({ uncompressed: g2Uncompressed(T), compressed: g2Compressed(T), in_subgroup: T.isTorsionFree() });
  }
}

// x with no G1 point (x^3 + 3 not a square).
out.g1_no_point = [];
while (out.g1_no_point.length < 8) {
  const x = randFp();
  const rhs = Fp.add(Fp.mul(Fp.sqr(x), x), 3n);
  if (Fp.pow(rhs, (p - 1n) / 2n) === 1n || rhs === 0n) continue;
  out.g1_no_point.push({ compressed: out.g1_no_point.length % 2 ? setFlag(hex32(x), 0x80) : hex32(x) });
}

// Aggregates of valid keys (G2) and signatures (G1) in the wire forms, with the EVM forms.
out.key_aggregates = [];
out.signature_aggregates = [];
for (const n of [1, 2, 3, 7, 16]) {
  let K = G2.ZERO;
  let S = G1.ZERO;
  const keys = [];
  const sigs = [];
  for (let i = 0; i < n; i++) {
    const Ki = G2.BASE.multiply(randScalar());
    const Si = G1.BASE.multiply(randScalar());
    keys.push(g2Compressed(Ki));
    sigs.push(g1Compressed(Si));
    K = K.add(Ki);
    S = S.add(Si);
  }
  out.key_aggregates.push({ keys, aggregate: g2Compressed(K), expanded: g2Uncompressed(K) });
  out.signature_aggregates.push({ signatures: sigs, aggregate: g1Compressed(S), expanded: g1Uncompressed(S) });
}

// Pairings of random points, e(P, Q) as the 12 coefficients of Fp12 = Fp6[w]/(w^2 - v),
// Fp6 = Fp2[v]/(v^3 - (9 + u)): (c0.c0.c0, c0.c0.c1, c0.c1.c0, ..., c1.c2.c1), and products of a
// few pairings; appended after the entries above, so that those stay as they were.
const fp12Hex = (f) => [f.c0, f.c1].flatMap((f6) => [f6.c0, f6.c1, f6.c2]).flatMap((f2) => [hex32(f2.c0), hex32(f2.c1)]);
out.pairings = [];
for (let i = 0; i < 8; i++) {
  const P = G1.BASE.multiply(randScalar());
  const Q = G2.BASE.multiply(randScalar());
  out.pairings.push({ g1: g1Uncompressed(P), g2: g2Uncompressed(Q), value: fp12Hex(bn254.pairing(P, Q)) });
}
out.pairing_products = [];
for (const n of [2, 3, 5]) {
  const pairs = [];
  let f = bn254.fields.Fp12.ONE;
  for (let i = 0; i < n; i++) {
    const P = G1.BASE.multiply(randScalar());
    const Q = G2.BASE.multiply(randScalar());
    pairs.push({ g1: g1Uncompressed(P), g2: g2Uncompressed(Q) });
    f = bn254.fields.Fp12.mul(f, bn254.pairing(P, Q));
  }
  out.pairing_products.push({ pairs, value: fp12Hex(f) });
}

writeFileSync(new URL('./bn254_vectors.json', import.meta.url), JSON.stringify(out, null, 1) + '\n');
console.log('wrote bn254_vectors.json');

// The devnet's documented definitions (tools/devnet/README.md) re-implemented on
// @noble/curves (BN254), the independent oracle: Base58, key derivation, the hash to G1, the
// messages, the point encodings, BLS verification and merkle proofs. Shared by the devnet's
// oracle test and the service's end-to-end oracle test. NODE_PATH names the node_modules that
// hold @noble/curves.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const modules = (process.env.NODE_PATH || '').split(':').find(Boolean);
const { bn254 } = modules
  ? await import(pathToFileURL(join(modules, '@noble/curves/bn254.js')).href)
  : await import('@noble/curves/bn254.js');

export const G1 = bn254.G1.Point;
export const G2 = bn254.G2.Point;
export const { Fp, Fp2, Fp12 } = bn254.fields;
export const p = Fp.ORDER;
export const r = G1.Fn.ORDER;

// ---- bytes, Base58, SHA-256 -------------------------------------------------------------------

export const ascii = (s) => Buffer.from(s, 'ascii');
export const sha256 = (...parts) => createHash('sha256').update(Buffer.concat(parts)).digest();
export const be = (v, bytes) => Buffer.from(v.toString(16).padStart(bytes * 2, '0'), 'hex');
export const toBig = (buf) => BigInt('0x' + (Buffer.from(buf).toString('hex') || '0'));

export const ALPHABET = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';
export function base58Decode(text) {
  let n = 0n;
  for (const c of text) {
    const d = ALPHABET.indexOf(c);
    assert.ok(d >= 0, `not Base58: ${text}`);
    n = n * 58n + BigInt(d);
  }
  const zeros = text.match(/^1*/)[0].length;
  const hex = n === 0n ? '' : n.toString(16).padStart(Math.ceil(n.toString(16).length / 2) * 2, '0');
  return Buffer.concat([Buffer.alloc(zeros), Buffer.from(hex, 'hex')]);
}
export function base58Encode(buf) {
  let n = toBig(buf);
  let out = '';
  while (n > 0n) {
    out = ALPHABET[Number(n % 58n)] + out;
    n /= 58n;
  }
  for (const b of buf) {
    if (b !== 0) break;
    out = '1' + out;
  }
  return out;
}

// ---- definitions from the README ------------------------------------------------------------

export const upper = (v) => v > p - v;
export const fp2Upper = (y) => (y.c1 !== 0n ? upper(y.c1) : upper(y.c0));
export const isSquare = (v) => v === 0n || Fp.pow(v, (p - 1n) / 2n) === 1n;

export function secretKey(seed, index) {
  const d = toBig(sha256(ascii('KORVAX-DEVNET:BLS-SECRET-KEY:V1'), be(seed, 8), be(BigInt(index), 4)));
  return (d % (r - 1n)) + 1n;
}

export function hashToG1(message) {
  for (let c = 0n; ; c++) {
    const x = toBig(sha256(ascii('KORVAX-DEVNET:BN254G1:SHA256-TAI:V1'), message, be(c, 4))) % p;
    const rhs = Fp.add(Fp.mul(Fp.sqr(x), x), 3n);
    if (!isSquare(rhs)) continue;
    let y = Fp.sqrt(rhs);
    if (upper(y)) y = Fp.neg(y);
    const P = G1.fromAffine({ x, y });
    P.assertValidity();
    return P;
  }
}

export const intentMessage = (method, account) => Buffer.concat([ascii(method), Buffer.from([0]), account]);
export const rootMessage = (epoch, root) => Buffer.concat([ascii('getBlsMerkleRootSignatures'), Buffer.from([0]), be(epoch, 8), root]);
export const bump = (bytes) => 255 - (sha256(ascii('KORVAX-DEVNET:BUMP:V1'), bytes)[0] % 8);

export function g1Decompress(bytes) {
  assert.equal(bytes.length, 32);
  assert.equal(bytes[0] & 0x40, 0, 'identity signature');
  const greater = (bytes[0] & 0x80) !== 0;
  const x = toBig(Buffer.concat([Buffer.from([bytes[0] & 0x3f]), bytes.subarray(1)]));
  let y = Fp.sqrt(Fp.add(Fp.mul(Fp.sqr(x), x), 3n));
  if (upper(y) !== greater) y = Fp.neg(y);
  const P = G1.fromAffine({ x, y });
  P.assertValidity();
  return P;
}

export const TWIST_B = Fp2.div(Fp2.create({ c0: 3n, c1: 0n }), Fp2.create({ c0: 9n, c1: 1n }));

export function g2Decompress(bytes) {
  assert.equal(bytes.length, 64);
  assert.equal(bytes[0] & 0x40, 0, 'identity key');
  const greater = (bytes[0] & 0x80) !== 0;
  const c1 = toBig(Buffer.concat([Buffer.from([bytes[0] & 0x3f]), bytes.subarray(1, 32)]));
  const c0 = toBig(bytes.subarray(32));
  const x = Fp2.create({ c0, c1 });
  let y = Fp2.sqrt(Fp2.add(Fp2.mul(Fp2.sqr(x), x), TWIST_B));
  if (fp2Upper(y) !== greater) y = Fp2.neg(y);
  const Q = G2.fromAffine({ x, y });
  Q.assertValidity();  // on the twist and in the order-r subgroup
  return Q;
}

export function g2Compress(Q) {
  const { x, y } = Q.toAffine();
  const out = Buffer.concat([be(x.c1, 32), be(x.c0, 32)]);
  if (fp2Upper(y)) out[0] |= 0x80;
  return out;
}

// e(S, G2) = e(H(m), K)
export function verify(signature, message, key) {
  return Fp12.eql(bn254.pairing(signature, G2.BASE), bn254.pairing(hashToG1(message), key));
}

export function merkleRootFromProof(key, index, proof) {
  let h = sha256(Buffer.from([0]), key);
  let i = BigInt(index);
  for (const sibling of proof) {
    h = i & 1n ? sha256(Buffer.from([1]), sibling, h) : sha256(Buffer.from([1]), h, sibling);
    i >>= 1n;
  }
  assert.equal(i, 0n, 'leaf index beyond the proof');
  return h;
}

export { bn254 };

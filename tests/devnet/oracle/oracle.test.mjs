// Independent check of the devnet's BLS signatures with @noble/curves (BN254) as the oracle.
// Key derivation, the hash to G1, the messages, the point encodings and the merkle hashing are
// re-implemented here from tools/devnet/README.md, not from the C++ code. Run by CTest with
// DEVNET_BIN (the korvax-devnet binary) and NODE_PATH (the installed node_modules).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const modules = (process.env.NODE_PATH || '').split(':').find(Boolean);
const { bn254 } = modules
  ? await import(pathToFileURL(join(modules, '@noble/curves/bn254.js')).href)
  : await import('@noble/curves/bn254.js');

const G1 = bn254.G1.Point;
const G2 = bn254.G2.Point;
const { Fp, Fp2, Fp12 } = bn254.fields;
const p = Fp.ORDER;
const r = G1.Fn.ORDER;

const SEED = 1234n;
const SIGNERS = 5;
const EPOCH = 321n;

// ---- bytes, Base58, SHA-256 -------------------------------------------------------------------

const ascii = (s) => Buffer.from(s, 'ascii');
const sha256 = (...parts) => createHash('sha256').update(Buffer.concat(parts)).digest();
const be = (v, bytes) => Buffer.from(v.toString(16).padStart(bytes * 2, '0'), 'hex');
const toBig = (buf) => BigInt('0x' + (Buffer.from(buf).toString('hex') || '0'));

const ALPHABET = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';
function base58Decode(text) {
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
function base58Encode(buf) {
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

const upper = (v) => v > p - v;
const fp2Upper = (y) => (y.c1 !== 0n ? upper(y.c1) : upper(y.c0));
const isSquare = (v) => v === 0n || Fp.pow(v, (p - 1n) / 2n) === 1n;

function secretKey(seed, index) {
  const d = toBig(sha256(ascii('KORVAX-DEVNET:BLS-SECRET-KEY:V1'), be(seed, 8), be(BigInt(index), 4)));
  return (d % (r - 1n)) + 1n;
}

function hashToG1(message) {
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

const intentMessage = (method, account) => Buffer.concat([ascii(method), Buffer.from([0]), account]);
const rootMessage = (epoch, root) => Buffer.concat([ascii('getBlsMerkleRootSignatures'), Buffer.from([0]), be(epoch, 8), root]);
const bump = (bytes) => 255 - (sha256(ascii('KORVAX-DEVNET:BUMP:V1'), bytes)[0] % 8);

function g1Decompress(bytes) {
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

const TWIST_B = Fp2.div(Fp2.create({ c0: 3n, c1: 0n }), Fp2.create({ c0: 9n, c1: 1n }));

function g2Decompress(bytes) {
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

function g2Compress(Q) {
  const { x, y } = Q.toAffine();
  const out = Buffer.concat([be(x.c1, 32), be(x.c0, 32)]);
  if (fp2Upper(y)) out[0] |= 0x80;
  return out;
}

// e(S, G2) = e(H(m), K)
function verify(signature, message, key) {
  return Fp12.eql(bn254.pairing(signature, G2.BASE), bn254.pairing(hashToG1(message), key));
}

function merkleRootFromProof(key, index, proof) {
  let h = sha256(Buffer.from([0]), key);
  let i = BigInt(index);
  for (const sibling of proof) {
    h = i & 1n ? sha256(Buffer.from([1]), sibling, h) : sha256(Buffer.from([1]), h, sibling);
    i >>= 1n;
  }
  assert.equal(i, 0n, 'leaf index beyond the proof');
  return h;
}

// ---- the running devnet ---------------------------------------------------------------------

let devnet;
let configured;
let signerUrls;
let nextId = 0;

async function call(url, method, params) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: nextId++, method, params }),
  });
  assert.equal(res.status, 200);
  const body = await res.json();
  assert.equal(body.error, undefined, `${method}: ${JSON.stringify(body.error)}`);
  return body.result;
}

before(async () => {
  const bin = process.env.DEVNET_BIN;
  assert.ok(bin, 'DEVNET_BIN is not set');
  devnet = spawn(bin, ['--signers', String(SIGNERS), '--seed', String(SEED), '--epoch', String(EPOCH)], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  configured = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('no ready line within 60 s')), 60000);
    devnet.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/^ready (http:\/\/127\.0\.0\.1:\d+)\n/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    devnet.on('exit', (code) => reject(new Error(`devnet exited with ${code}`)));
  });
  const nodes = await call(configured, 'getClusterNodes', null);
  signerUrls = nodes.filter((n) => typeof n.rpc === 'string').map((n) => `http://${n.rpc}`);
  assert.equal(signerUrls.length, SIGNERS);
});

after(async () => {
  if (!devnet || devnet.exitCode !== null) return;
  const exited = new Promise((resolve) => devnet.on('exit', (code) => resolve(code)));
  devnet.kill('SIGTERM');
  assert.equal(await exited, 0);
});

const accountFor = (k) => sha256(ascii(`oracle account ${k}`));
const METHODS = ['signCrossChainSwap', 'signCrossChainWithdrawal', 'signCrossChainInvalidation'];

async function collect(method, account) {
  return Promise.all(signerUrls.map((url) => call(url, method, [base58Encode(account)]).then((res) => res.value)));
}

test('each signer key is sk*G2 for the documented key derivation', async () => {
  const answers = await collect(METHODS[0], accountFor(0));
  answers.forEach((a, i) => {
    const expected = g2Compress(G2.BASE.multiply(secretKey(SEED, i)));
    assert.equal(a.bls_pubkey, base58Encode(expected), `signer ${i}`);
    assert.ok(g2Decompress(base58Decode(a.bls_pubkey)).equals(G2.BASE.multiply(secretKey(SEED, i))));
  });
});

test('aggregate intent signatures verify under the aggregate key', async () => {
  for (const k of [1, 2]) {
    const account = accountFor(k);
    for (const method of METHODS) {
      const answers = await collect(method, account);
      const sig = answers.map((a) => g1Decompress(base58Decode(a.bls_signature))).reduce((s, x) => s.add(x));
      const key = answers.map((a) => g2Decompress(base58Decode(a.bls_pubkey))).reduce((s, x) => s.add(x));
      assert.ok(verify(sig, intentMessage(method, account), key), `${method}, account ${k}`);
      for (const a of answers) assert.equal(a.bump, bump(account));
      // The check can fail: the same signature does not verify for another method.
      const other = METHODS[(METHODS.indexOf(method) + 1) % METHODS.length];
      assert.ok(!verify(sig, intentMessage(other, account), key), 'signature verified for the wrong message');
    }
  }
});

test("a single signer's signature verifies under its own key only", async () => {
  const account = accountFor(3);
  const answers = await collect(METHODS[1], account);
  const message = intentMessage(METHODS[1], account);
  for (const [i, a] of answers.entries()) {
    const sig = g1Decompress(base58Decode(a.bls_signature));
    assert.ok(verify(sig, message, g2Decompress(base58Decode(a.bls_pubkey))), `signer ${i}`);
  }
  const wrongKey = g2Decompress(base58Decode(answers[1].bls_pubkey));
  assert.ok(!verify(g1Decompress(base58Decode(answers[0].bls_signature)), message, wrongKey));
});

test('root signatures verify and the aggregate key is a leaf of the signed root', async () => {
  const { value } = await call(configured, 'getBlsMerkleRootSignatures', [String(EPOCH)]);
  assert.equal(BigInt(value.epoch), EPOCH);
  const root = base58Decode(value.merkle_root);
  assert.equal(root.length, 32);
  assert.equal(value.bump, bump(root));
  assert.equal(value.bls_pubkeys.length, SIGNERS);
  const sig = value.bls_signatures.map((t) => g1Decompress(base58Decode(t))).reduce((s, x) => s.add(x));
  const key = value.bls_pubkeys.map((t) => g2Decompress(base58Decode(t))).reduce((s, x) => s.add(x));
  assert.ok(verify(sig, rootMessage(EPOCH, root), key));
  assert.ok(!verify(sig, rootMessage(EPOCH - 1n, root), key));

  const aggregate = g2Compress(key);
  for (const url of [configured, signerUrls[0]]) {
    const proof = (await call(url, 'getBlsMerkleProof', [base58Encode(aggregate)])).value;
    const computed = merkleRootFromProof(aggregate, proof.leaf_index, proof.proof_hashes.map(base58Decode));
    assert.ok(computed.equals(root), `proof from ${url}`);
  }
});

// Independent check of the devnet's BLS signatures with @noble/curves (BN254) as the oracle.
// Key derivation, the hash to G1, the messages, the point encodings and the merkle hashing are
// re-implemented here from tools/devnet/README.md, not from the C++ code. Run by CTest with
// DEVNET_BIN (the korvax-devnet binary) and NODE_PATH (the installed node_modules).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';

import {
  G1,
  G2,
  Fp,
  Fp2,
  TWIST_B,
  p,
  isSquare,
  toBig,
  ascii,
  sha256,
  base58Decode,
  base58Encode,
  secretKey,
  intentMessage,
  rootMessage,
  bump,
  g1Decompress,
  g2Decompress,
  g2Compress,
  verify,
  merkleRootFromProof,
} from './definitions.mjs';

const SEED = 1234n;
const SIGNERS = 5;
const EPOCH = 321n;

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

// The hostile modes' forged values, checked for their defect by the independent library.
test('hostile signers send exactly the defective values they claim', async () => {
  const setMode = (mode) => fetch(`${configured}/control`, {
    method: 'POST',
    body: JSON.stringify({ faults: { 0: mode ? { hostile: mode } : null } }),
  }).then((res) => assert.equal(res.status, 200));
  const forged = async (mode) => {
    await setMode(mode);
    const { value } = await call(signerUrls[0], METHODS[0], [base58Encode(accountFor(9))]);
    return { sig: base58Decode(value.bls_signature), key: base58Decode(value.bls_pubkey) };
  };
  const flagless = (b) => toBig(Buffer.concat([Buffer.from([b[0] & 0x3f]), b.subarray(1)]));
  const g1Rhs = (x) => Fp.add(Fp.mul(Fp.sqr(x), x), 3n);
  try {
    const off = await forged('off_curve');
    const x = flagless(off.sig);
    assert.ok(x < p, 'x is a field element');
    assert.ok(!isSquare(g1Rhs(x)), 'x^3 + 3 has a square root');

    const big = await forged('x_ge_p');
    assert.ok(toBig(big.sig) >= p);
    assert.equal(big.sig[0] & 0xc0, 0);
    // Reduced mod p it would be the generator's abscissa: the value is a trap for a lax reader.
    assert.equal(Fp.create(toBig(big.sig)), G1.BASE.toAffine().x);

    const sub = await forged('non_subgroup');
    assert.equal(sub.key.length, 64);
    const xc = Fp2.create({ c0: toBig(sub.key.subarray(32)), c1: flagless(sub.key.subarray(0, 32)) });
    const y = Fp2.sqrt(Fp2.add(Fp2.mul(Fp2.sqr(xc), xc), TWIST_B));
    const Q = G2.fromAffine({ x: xc, y });
    assert.ok(Fp2.eql(Fp2.sqr(y), Fp2.add(Fp2.mul(Fp2.sqr(xc), xc), TWIST_B)), 'on the twist');
    assert.ok(!Q.isTorsionFree(), 'in the order-r subgroup');
    assert.throws(() => g2Decompress(sub.key));

    assert.deepEqual([...(await forged('zero_key')).key], new Array(64).fill(0));
    assert.deepEqual([...(await forged('infinity_key')).key], [0x40, ...new Array(63).fill(0)]);
  } finally {
    await setMode(null);
  }
});

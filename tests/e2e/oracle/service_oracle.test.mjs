// The service's answers checked as BLS signatures with @noble/curves (BN254) as the oracle:
// the aggregate signature verifies under the aggregate key for the message the nodes signed,
// the EVM forms are the same points, and the merkle proofs lead to the network's root. Run by
// CTest with SIGNATURE_SERVICE_BIN, DEVNET_BIN and NODE_PATH.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import harness from '../../harness/net.cjs';

import {
  G1,
  G2,
  base58Decode,
  base58Encode,
  sha256,
  ascii,
  intentMessage,
  rootMessage,
  g1Decompress,
  g2Decompress,
  verify,
  merkleRootFromProof,
  toBig,
} from '../../devnet/oracle/definitions.mjs';

const EPOCH = 4242n;
let devnet;
let service;
let base;
let configured;
let cwd;  // the service's empty working folder: no .env of the checkout is read

async function call(url, method, params) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  const body = await res.json();
  assert.equal(body.error, undefined, JSON.stringify(body.error));
  return body.result;
}

before(async () => {
  devnet = spawn(process.env.DEVNET_BIN, ['--signers', '6', '--seed', '99', '--epoch', String(EPOCH)], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  configured = await new Promise((resolve, reject) => {
    let out = '';
    devnet.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/^ready (http:\/\/127\.0\.0\.1:\d+)\n/);
      if (m) resolve(m[1]);
    });
    devnet.on('exit', (code) => reject(new Error(`devnet exited with ${code}`)));
  });
  cwd = mkdtempSync(join(tmpdir(), 'sigsvc-oracle-'));
  const started = await harness.spawnOnFreePort((port) => spawn(process.env.SIGNATURE_SERVICE_BIN, [], {
    cwd,
    env: { PATH: process.env.PATH, PORT: String(port), KORVAX_RPC_URL: configured, NO_COLOR: '1' },
    stdio: 'ignore',
  }));
  service = started.child;
  base = `http://127.0.0.1:${started.port}`;
});

after(() => {
  service?.kill('SIGKILL');
  devnet?.kill('SIGKILL');
  if (cwd) rmSync(cwd, { recursive: true, force: true });
});

async function get(path) {
  const res = await fetch(base + path);
  assert.equal(res.status, 200, await res.clone().text());
  return res.json();
}

// x ‖ y, 32 bytes each, big-endian.
function g1FromEvm(bytes) {
  assert.equal(bytes.length, 64);
  return G1.fromAffine({ x: toBig(bytes.subarray(0, 32)), y: toBig(bytes.subarray(32)) });
}

// x.c1 ‖ x.c0 ‖ y.c1 ‖ y.c0, 32 bytes each, big-endian.
function g2FromEvm(bytes) {
  assert.equal(bytes.length, 128);
  const f = (i) => toBig(bytes.subarray(32 * i, 32 * (i + 1)));
  const Q = G2.fromAffine({ x: { c0: f(1), c1: f(0) }, y: { c0: f(3), c1: f(2) } });
  Q.assertValidity();
  return Q;
}

const ROOT_OF = async () => base58Decode((await call(configured, 'getBlsMerkleRootSignatures', [String(EPOCH)])).value.merkle_root);

for (const [type, method] of [
  ['Swap', 'signCrossChainSwap'],
  ['Withdrawal', 'signCrossChainWithdrawal'],
  ['RequestInvalidation', 'signCrossChainInvalidation'],
]) {
  test(`${type}: the answer verifies for the signed message and its proof leads to the root`, async () => {
    const account = sha256(ascii(`service oracle ${type}`));
    const a = await get(`/intent-signature?request_pda=${base58Encode(account)}&request_type=${type}`);
    const sig = g1Decompress(base58Decode(a.aggregated_signature));
    const key = g2Decompress(base58Decode(a.aggregated_pubkey));
    assert.ok(verify(sig, intentMessage(method, account), key));
    // The check has teeth: another request kind's message does not verify.
    const other = method === 'signCrossChainSwap' ? 'signCrossChainWithdrawal' : 'signCrossChainSwap';
    assert.ok(!verify(sig, intentMessage(other, account), key));
    assert.ok(g1FromEvm(base58Decode(a.evm_expanded_signature)).equals(sig));
    assert.ok(g2FromEvm(base58Decode(a.evm_expanded_pubkey)).equals(key));
    assert.equal(BigInt(a.current_epoch), EPOCH);
    assert.ok(a.merkle_proof, 'no merkle proof');
    const root = merkleRootFromProof(base58Decode(a.aggregated_pubkey), a.merkle_proof.leaf_index,
      a.merkle_proof.proof_hashes.map(base58Decode));
    assert.ok(root.equals(await ROOT_OF()));
  });
}

test('the merkle-root answer verifies for the root message and proves its key', async () => {
  const a = await get('/merkle-root-update-signature');
  assert.equal(BigInt(a.latest_korvax_epoch), EPOCH);
  const root = base58Decode(a.bls_merkle_root);
  const sig = g1Decompress(base58Decode(a.aggregated_signature));
  const key = g2Decompress(base58Decode(a.aggregated_pubkey));
  assert.ok(verify(sig, rootMessage(EPOCH, root), key));
  assert.ok(!verify(sig, rootMessage(EPOCH + 1n, root), key));
  assert.ok(g1FromEvm(base58Decode(a.evm_expanded_signature)).equals(sig));
  assert.ok(g2FromEvm(base58Decode(a.evm_expanded_pubkey)).equals(key));
  const computed = merkleRootFromProof(base58Decode(a.aggregated_pubkey), a.leaf_index, a.merkle_proof_hashes.map(base58Decode));
  assert.ok(computed.equals(root));
});

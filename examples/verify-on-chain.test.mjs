// verify-on-chain.mjs against korvax-devnet and the service: honest answers pass for every request
// type, and each tampering of an answer (made by a loopback proxy in front of the service) makes
// the script fail on the check it breaks. Run by CTest with DEVNET_BIN, SIGNATURE_SERVICE_BIN and
// VERIFY_ON_CHAIN_SCRIPT (the script beside its node_modules).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import { fileURLToPath } from 'node:url';

import { startDevnet, startService, stop } from '../tests/e2e/oracle/processes.mjs';

const SCRIPT = process.env.VERIFY_ON_CHAIN_SCRIPT || fileURLToPath(new URL('./verify-on-chain.mjs', import.meta.url));
const EPOCH = 31337;
const P = 0x30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47n;

const ALPHABET = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';
function base58Decode(text) {
  let n = 0n;
  for (const c of text) n = n * 58n + BigInt(ALPHABET.indexOf(c));
  const hex = n === 0n ? '' : n.toString(16);
  return Buffer.concat([Buffer.alloc(text.match(/^1*/)[0].length), Buffer.from(hex.padStart(hex.length + (hex.length % 2), '0'), 'hex')]);
}
function base58Encode(bytes) {
  let n = BigInt('0x' + (Buffer.from(bytes).toString('hex') || '0'));
  let out = '';
  for (; n > 0n; n /= 58n) out = ALPHABET[Number(n % 58n)] + out;
  for (const b of bytes) { if (b !== 0) break; out = '1' + out; }
  return out;
}

let devnet;
let service;
let proxy;
let proxyBase;
// What the proxy changes: { query(params), answer(path, json) }; each counts its changes in
// `applied`, so a test cannot pass on a tampering that never happened.
let tamper = {};
let applied = 0;

before(async () => {
  devnet = await startDevnet(['--signers', '5', '--seed', '11', '--epoch', String(EPOCH)]);
  service = await startService(devnet.url, { prefix: 'sigsvc-example-' });
  proxy = createServer(async (req, res) => {
    try {
      const url = new URL(req.url, service.base);
      tamper.query?.(url.searchParams);
      const upstream = await fetch(url, { signal: AbortSignal.timeout(30_000) });
      let body = await upstream.text();
      if (upstream.status === 200 && tamper.answer) {
        const json = JSON.parse(body);
        tamper.answer(url.pathname, json);
        body = JSON.stringify(json);
      }
      res.writeHead(upstream.status, { 'content-type': 'application/json' });
      res.end(body);
    } catch (e) {
      res.writeHead(502);
      res.end(String(e));
    }
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  proxyBase = `http://127.0.0.1:${proxy.address().port}`;
});

after(async () => {
  if (proxy) {
    proxy.closeAllConnections();
    await new Promise((resolve) => proxy.close(resolve));
  }
  await service?.close();
  await stop(devnet?.child);
});

// Runs the script to its end (at most 60 s); { code, out }.
function run(base, args = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [SCRIPT, base, '--node', devnet.url, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { out += c; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 60_000);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      if (signal) reject(new Error(`script ended by ${signal}: ${out}`));
      else resolve({ code, out });
    });
  });
}

// The verdict lines of one answer's section ("merkle-root-update-signature" or "intent-signature").
function section(out, title) {
  const lines = out.split('\n');
  const start = lines.findIndex((l) => l.startsWith(`${title}:`));
  assert.ok(start >= 0, `no ${title} section in:\n${out}`);
  const body = [];
  for (let i = start + 1; i < lines.length && lines[i].startsWith('  '); i++) body.push(lines[i]);
  const verdict = (what) => {
    const line = body.find((l) => l.includes(what));
    assert.ok(line, `no "${what}" line for ${title} in:\n${out}`);
    return line.trim().split(/\s+/)[0];
  };
  return { pairing: verdict('pairing'), merkle: verdict('merkle proof'), forms: verdict('EVM forms') };
}

const account = () => base58Encode(randomBytes(32));
const ALL_OK = { pairing: 'ok', merkle: 'ok', forms: 'ok' };

for (const type of ['Swap', 'Withdrawal', 'RequestInvalidation']) {
  test(`${type}: the service's answers verify with the precompiles`, async () => {
    const { code, out } = await run(service.base, ['--account', account(), '--type', type]);
    assert.equal(code, 0, out);
    assert.deepEqual(section(out, 'merkle-root-update-signature'), ALL_OK);
    assert.deepEqual(section(out, 'intent-signature'), ALL_OK);
    assert.match(out, new RegExp(`epoch ${EPOCH}`));
    assert.match(out, /^VERIFIED/m);
  });
}

// Runs the script through the proxy with `t` in force; the tampering must have happened.
async function tampered(t, args = []) {
  tamper = t;
  applied = 0;
  try {
    const result = await run(proxyBase, ['--account', account(), ...args]);
    assert.ok(applied > 0, 'the tampering was not applied');
    return result;
  } finally {
    tamper = {};
  }
}

test('through the proxy unchanged, the answers still verify', async () => {
  const { code, out } = await tampered({ answer: () => { applied++; } });
  assert.equal(code, 0, out);
  assert.deepEqual(section(out, 'intent-signature'), ALL_OK);
});

// Answers changed on their way to the script: each must fail the checks it breaks (fields named
// in `want`, by section) and no other named one.
const flipBit = (a) => {
  const sig = base58Decode(a.evm_expanded_signature);
  sig[63] ^= 1;
  a.evm_expanded_signature = base58Encode(sig);
};
const keyWords = (a) => {
  const k = base58Decode(a.evm_expanded_pubkey);
  return (i) => k.subarray(32 * i, 32 * i + 32);
};
const swapKeyHalves = (a) => {
  const w = keyWords(a);
  a.evm_expanded_pubkey = base58Encode(Buffer.concat([w(1), w(0), w(3), w(2)]));
};
const negateKey = (a) => {
  const w = keyWords(a);
  const neg = (i) => Buffer.from((P - BigInt('0x' + w(i).toString('hex'))).toString(16).padStart(64, '0'), 'hex');
  a.evm_expanded_pubkey = base58Encode(Buffer.concat([w(0), w(1), neg(2), neg(3)]));
};
const changeSibling = (a) => {
  const h = base58Decode(a.merkle_proof.proof_hashes[0]);
  h[0] ^= 0x80;
  a.merkle_proof.proof_hashes[0] = base58Encode(h);
};
const ROOT = 'merkle-root-update-signature', INTENT = 'intent-signature';
const TAMPERED = [
  { name: 'a signature with one bit flipped fails the pairing', path: '/intent-signature', change: flipBit,
    want: { [ROOT]: ALL_OK, [INTENT]: { pairing: 'FAILED' } } },
  { name: 'the root update of another epoch fails the pairing (the epoch is in the message)',
    path: '/merkle-root-update-signature', change: (a) => { a.latest_korvax_epoch += 1; },
    want: { [ROOT]: { pairing: 'FAILED' }, [INTENT]: ALL_OK } },
  { name: 'the key with c0 and c1 swapped (x.c0, x.c1, y.c0, y.c1) fails: the order is x.c1, x.c0, y.c1, y.c0',
    path: '/merkle-root-update-signature', change: swapKeyHalves, want: { [ROOT]: { pairing: 'FAILED' } } },
  { name: 'the negated key (a valid G2 point) fails the pairing and the merkle proof', path: '/intent-signature',
    change: negateKey, want: { [INTENT]: { pairing: 'FAILED', merkle: 'FAILED', forms: 'FAILED' } } },
  { name: 'a merkle proof with a changed sibling fails the merkle check only', path: '/intent-signature',
    change: changeSibling, want: { [INTENT]: { pairing: 'ok', merkle: 'FAILED', forms: 'ok' } } },
  { name: 'a leaf index with bits beyond the proof fails the merkle check', path: '/merkle-root-update-signature',
    change: (a) => { a.leaf_index += 2 ** a.merkle_proof_hashes.length; },
    want: { [ROOT]: { pairing: 'ok', merkle: 'FAILED', forms: 'ok' } } },
];

for (const row of TAMPERED) {
  test(row.name, async () => {
    const { code, out } = await tampered({
      answer: (path, a) => {
        if (path !== row.path) return;
        row.change(a);
        applied++;
      },
    });
    assert.equal(code, 1, out);
    assert.match(out, /^NOT VERIFIED/m);
    for (const [title, fields] of Object.entries(row.want)) {
      const got = section(out, title);
      for (const [field, value] of Object.entries(fields)) assert.equal(got[field], value, `${title} ${field}\n${out}`);
    }
  });
}

test('a valid signature over another message (another request type) fails the pairing', async () => {
  const { code, out } = await tampered({
    query: (params) => {
      if (params.get('request_type') !== 'Swap') return;
      params.set('request_type', 'Withdrawal');
      applied++;
    },
  }, ['--type', 'Swap']);
  assert.equal(code, 1, out);
  // Same signers, so the same key: only the message differs.
  assert.deepEqual(section(out, 'intent-signature'), { pairing: 'FAILED', merkle: 'ok', forms: 'ok' });
});


// The soak driver (run by bench/soak.sh): concurrent workers ask the service for intent
// signatures of all three types with random accounts, and now and then for the merkle-root
// signature, and check every 200 answer against the devnet's definitions
// (tests/devnet/oracle/definitions.mjs, on @noble/curves):
// - the aggregate key is the sum of a set A of signer keys (looked up among all 2^N subset
//   sums); A holds every signer that never fails and no signer that always answers hostile keys;
// - the signature is (sum of sk_i, i in A) * H(m) for the devnet's message m, which with the key
//   above is e(S, G2) = e(H(m), K); a full pairing is also computed for a sample (PAIRING_EVERY);
// - the EVM forms are the same points, the bump is the account's, and a merkle proof is present
//   exactly when the aggregate is a leaf, and leads to the root;
// - a merkle-root answer signs the root message of its epoch with the answering signers' sum.
// Every 10 s it samples the service's RSS and open descriptors; it fails on a wrong answer, an
// unexpected status, growth after warm-up beyond the stated margin, or a process that exits.
// Configuration comes from the environment (see bench/soak.sh).
import { randomBytes } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';

import {
  G2,
  r as ORDER,
  base58Decode,
  base58Encode,
  secretKey,
  hashToG1,
  intentMessage,
  rootMessage,
  bump,
  g1Decompress,
  g2Decompress,
  g2Compress,
  verify,
  merkleRootFromProof,
} from '../../tests/devnet/oracle/definitions.mjs';

const env = process.env;
const SERVICE = env.SOAK_SERVICE_URL;
const DEVNET = env.SOAK_DEVNET_URL;
const PID = Number(env.SOAK_SERVICE_PID);
const DEVNET_PID = Number(env.SOAK_DEVNET_PID);
const SEED = BigInt(env.SOAK_SEED ?? '1');
const MINUTES = Number(env.SOAK_MINUTES ?? '10');
const WORKERS = Number(env.SOAK_WORKERS ?? '8');
const ROOT_SHARE = 0.05;            // of the requests that ask for the merkle-root signature
const PAIRING_EVERY = Number(env.SOAK_PAIRING_EVERY ?? '25');  // 1: a full pairing for every answer
const ALWAYS_HONEST = (env.SOAK_ALWAYS_HONEST ?? '').split(',').filter(Boolean).map(Number);
const NEVER_IN = (env.SOAK_NEVER_IN ?? '').split(',').filter(Boolean).map(Number);
const ROTATE = (env.SOAK_ROTATE ?? '').split(',').filter(Boolean);  // "signer:mode[:share]" each minute
const SAMPLE_MS = 10_000;
const REQUEST_MS = 180_000;
// Growth margins after warm-up (the first third of the run, at most 2 minutes).
const WARMUP_MS = Math.min(120_000, (MINUTES * 60_000) / 3);
const RSS_MARGIN = (peakKiB) => peakKiB * 0.25 + 16 * 1024;
const FD_MARGIN = 64;

const TYPES = [
  ['Swap', 'signCrossChainSwap'],
  ['Withdrawal', 'signCrossChainWithdrawal'],
  ['RequestInvalidation', 'signCrossChainInvalidation'],
];

const log = (...a) => console.error('soak:', ...a);

async function rpc(url, method, params) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  const body = await res.json();
  if (body.error) throw new Error(`${method}: ${JSON.stringify(body.error)}`);
  return body.result;
}

const control = async (change) => {
  const res = await fetch(`${DEVNET}/control`, change ? { method: 'POST', body: JSON.stringify(change) } : undefined);
  if (res.status !== 200) throw new Error(`control: ${res.status} ${await res.text()}`);
  return res.json();
};

// ---- the network's keys ---------------------------------------------------------------------

const state = await control();
const signers = state.nodes.filter((n) => n.node !== 'configured');
const N = signers.length;
if (N > 14) throw new Error('the subset table is for at most 14 signers');
const keys = signers.map((n) => g2Decompress(base58Decode(n.bls_pubkey)));
const secrets = signers.map((_, i) => secretKey(SEED, i));
keys.forEach((k, i) => {
  if (!k.equals(G2.BASE.multiply(secrets[i]))) throw new Error(`signer ${i}: key is not sk*G2 for seed ${SEED}`);
});
// Every subset sum of the signer keys, by compressed text.
const subsetOf = new Map();
{
  const sums = [G2.ZERO];
  for (let mask = 1; mask < 1 << N; mask++) {
    const low = 31 - Math.clz32(mask & -mask);
    sums[mask] = sums[mask & (mask - 1)].add(keys[low]);
    subsetOf.set(base58Encode(g2Compress(sums[mask])), mask);
  }
}
const maskOf = (list) => list.reduce((m, i) => m | (1 << i), 0);
const answeringMask = maskOf(state.answering_signers);
const leafMasks = new Set([...keys.map((_, i) => 1 << i), (1 << N) - 1, answeringMask]);
const root = base58Decode((await rpc(DEVNET, 'getBlsMerkleRootSignatures', [String(state.epoch)])).value.merkle_root);
const startEpoch = BigInt(state.epoch);
const members = (mask) => keys.map((_, i) => i).filter((i) => mask & (1 << i));

// ---- checks ---------------------------------------------------------------------------------

const evmG1 = (P) => {
  const { x, y } = P.toAffine();
  return Buffer.concat([be32(x), be32(y)]);
};
const evmG2 = (Q) => {
  const { x, y } = Q.toAffine();
  return Buffer.concat([be32(x.c1), be32(x.c0), be32(y.c1), be32(y.c0)]);
};
const be32 = (v) => Buffer.from(v.toString(16).padStart(64, '0'), 'hex');

let checked = 0;
let paired = 0;
const setSizes = new Map();

// Throws with the reason when the answer is wrong.
function checkSigned(body, message, expectMask) {
  const mask = subsetOf.get(body.aggregated_pubkey);
  if (mask === undefined) throw new Error(`aggregate key ${body.aggregated_pubkey} is no sum of signer keys`);
  for (const i of NEVER_IN) if (mask & (1 << i)) throw new Error(`signer ${i}, always hostile, is in the aggregate`);
  for (const i of ALWAYS_HONEST) if (!(mask & (1 << i))) throw new Error(`honest signer ${i} is missing from the aggregate`);
  if (expectMask !== undefined && mask !== expectMask) throw new Error(`aggregate of ${members(mask)}, expected ${members(expectMask)}`);
  const key = g2Decompress(base58Decode(body.aggregated_pubkey));
  const sig = g1Decompress(base58Decode(body.aggregated_signature));
  const sk = members(mask).reduce((s, i) => (s + secrets[i]) % ORDER, 0n);
  if (!sig.equals(hashToG1(message).multiply(sk))) throw new Error(`signature is not the signers' sum for the message`);
  if (checked % PAIRING_EVERY === 0) {
    if (!verify(sig, message, key)) throw new Error('the pairing does not hold');
    paired++;
  }
  if (!base58Decode(body.evm_expanded_signature).equals(evmG1(sig))) throw new Error('EVM signature is another point');
  if (!base58Decode(body.evm_expanded_pubkey).equals(evmG2(key))) throw new Error('EVM key is another point');
  const size = members(mask).length;
  setSizes.set(size, (setSizes.get(size) ?? 0) + 1);
  checked++;
  return mask;
}

function checkIntent(body, method, account) {
  const mask = checkSigned(body, intentMessage(method, account));
  if (body.bump !== bump(account)) throw new Error(`bump ${body.bump}, expected ${bump(account)}`);
  const leaf = leafMasks.has(mask);
  if (leaf !== Boolean(body.merkle_proof)) throw new Error(leaf ? 'no merkle proof for a leaf' : 'a merkle proof for a non-leaf');
  if (leaf) {
    const p = body.merkle_proof;
    const computed = merkleRootFromProof(base58Decode(body.aggregated_pubkey), p.leaf_index, p.proof_hashes.map(base58Decode));
    if (!computed.equals(root)) throw new Error('the merkle proof does not lead to the root');
  }
}

function checkRoot(body, currentEpoch) {
  const epoch = BigInt(body.latest_korvax_epoch);
  if (epoch < startEpoch || epoch > currentEpoch) throw new Error(`epoch ${epoch} outside ${startEpoch}..${currentEpoch}`);
  const r = base58Decode(body.bls_merkle_root);
  if (!r.equals(root)) throw new Error('another merkle root');
  checkSigned(body, rootMessage(epoch, r), answeringMask);
  const computed = merkleRootFromProof(base58Decode(body.aggregated_pubkey), body.leaf_index, body.merkle_proof_hashes.map(base58Decode));
  if (!computed.equals(root)) throw new Error('the merkle proof does not lead to the root');
  if (body.bump !== bump(r)) throw new Error('bump of the root');
}

// ---- the run --------------------------------------------------------------------------------

const started = Date.now();
const deadline = started + MINUTES * 60_000;
const stats = new Map();  // endpoint -> { statuses: Map, latencies: [] }
const wrong = [];
const problems = [];
let stopping = false;

function record(endpoint, status, ms) {
  if (!stats.has(endpoint)) stats.set(endpoint, { statuses: new Map(), latencies: [] });
  const s = stats.get(endpoint);
  s.statuses.set(status, (s.statuses.get(status) ?? 0) + 1);
  s.latencies.push(ms);
}

function fail(what) {
  wrong.push(what);
  log('WRONG:', what);
  if (wrong.length >= 20) stopping = true;
}

async function one() {
  const t0 = performance.now();
  if (Math.random() < ROOT_SHARE) {
    const currentEpoch = BigInt((await control()).epoch);
    let status = 'error';
    let text = '';
    try {
      const res = await fetch(`${SERVICE}/merkle-root-update-signature`, { signal: AbortSignal.timeout(REQUEST_MS) });
      status = res.status;
      text = await res.text();
    } catch (e) {
      text = String(e);
    }
    record('merkle-root', status, performance.now() - t0);
    if (status !== 200) return fail(`merkle-root: status ${status}: ${text.slice(0, 300)}`);
    try {
      checkRoot(JSON.parse(text), currentEpoch + 1n);
    } catch (e) {
      fail(`merkle-root: ${e.message}: ${text.slice(0, 300)}`);
    }
    return;
  }
  const [type, method] = TYPES[Math.floor(Math.random() * TYPES.length)];
  const account = randomBytes(32);
  let status = 'error';
  let text = '';
  try {
    const res = await fetch(`${SERVICE}/intent-signature?request_pda=${base58Encode(account)}&request_type=${type}`,
      { signal: AbortSignal.timeout(REQUEST_MS) });
    status = res.status;
    text = await res.text();
  } catch (e) {
    text = String(e);
  }
  record(type, status, performance.now() - t0);
  // Signers that never fail answer every attempt: anything but 200 is wrong.
  if (status !== 200) return fail(`${type}: status ${status}: ${text.slice(0, 300)}`);
  try {
    checkIntent(JSON.parse(text), method, account);
  } catch (e) {
    fail(`${type} ${base58Encode(account)}: ${e.message}: ${text.slice(0, 300)}`);
  }
}

// Samples: [seconds, rss KiB, hwm KiB, descriptors, devnet rss KiB].
const samples = [];
function status(pid) {
  const s = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(s.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
  return { rss: field('VmRSS'), hwm: field('VmHWM') };
}
function sample() {
  const t = Math.round((Date.now() - started) / 1000);
  try {
    const s = status(PID);
    const fds = readdirSync(`/proc/${PID}/fd`).length;
    let devnetRss = 0;
    try { devnetRss = status(DEVNET_PID).rss; } catch { problems.push(`the devnet is gone at ${t} s`); stopping = true; }
    samples.push([t, s.rss, s.hwm, fds, devnetRss]);
    const done = [...stats.values()].reduce((n, v) => n + v.latencies.length, 0);
    log(`${t} s: ${done} requests, ${wrong.length} wrong; service RSS ${(s.rss / 1024).toFixed(1)} MiB, ${fds} descriptors`);
  } catch {
    problems.push(`the service exited or crashed at ${t} s`);
    stopping = true;
  }
}

let rotation = 0;
async function rotate() {
  if (!ROTATE.length) return;
  const [signer, mode, share] = ROTATE[rotation++ % ROTATE.length].split(':');
  await control({ faults: { [signer]: { hostile: mode, hostile_share: Number(share ?? 1) } } });
  log(`signer ${signer} now answers hostile=${mode} (share ${share ?? 1})`);
}

sample();
await rotate();
const sampler = setInterval(sample, SAMPLE_MS);
const rotator = setInterval(() => rotate().catch((e) => problems.push(`control: ${e.message}`)), 60_000);
await Promise.all(Array.from({ length: WORKERS }, async () => {
  while (!stopping && Date.now() < deadline) await one();
}));
clearInterval(sampler);
clearInterval(rotator);
sample();

// ---- the verdict ----------------------------------------------------------------------------

const warm = samples.filter(([t]) => t * 1000 <= WARMUP_MS);
const later = samples.filter(([t]) => t * 1000 > WARMUP_MS);
const warmRss = Math.max(...warm.map((s) => s[1]));
const warmFds = Math.max(...warm.map((s) => s[3]));
for (const [t, rss, , fds] of later) {
  if (rss > warmRss + RSS_MARGIN(warmRss)) problems.push(`RSS ${(rss / 1024).toFixed(1)} MiB at ${t} s, above the warm-up peak ${(warmRss / 1024).toFixed(1)} MiB + 25% + 16 MiB`);
  if (fds > warmFds + FD_MARGIN) problems.push(`${fds} descriptors at ${t} s, above the warm-up peak ${warmFds} + ${FD_MARGIN}`);
}
if (Date.now() < deadline - SAMPLE_MS && !problems.length && wrong.length) problems.push('stopped early after 20 wrong answers');

const pct = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const range = (i, div = 1) => {
  const v = samples.map((s) => s[i] / div);
  return `${Math.min(...v).toFixed(div > 1 ? 1 : 0)}..${Math.max(...v).toFixed(div > 1 ? 1 : 0)}`;
};
const seconds = (Date.now() - started) / 1000;
let total = 0;
const lines = [];
for (const [endpoint, s] of stats) {
  const lat = s.latencies.sort((a, b) => a - b);
  total += lat.length;
  const st = [...s.statuses].map(([k, v]) => `${k}: ${v}`).join(', ');
  lines.push(`  ${endpoint.padEnd(20)} ${String(lat.length).padStart(7)}   statuses {${st}}   ms p50 ${pct(lat, 0.5).toFixed(1)}, p90 ${pct(lat, 0.9).toFixed(1)}, p99 ${pct(lat, 0.99).toFixed(1)}, max ${lat[lat.length - 1].toFixed(1)}`);
}
console.log(`soak: ${seconds.toFixed(0)} s, ${WORKERS} workers, ${N} signers, ${total} requests (${(total / seconds).toFixed(1)}/s)`);
console.log(lines.join('\n'));
console.log(`checked answers: ${checked} (signature identity, key subset, EVM forms, proofs); full pairings: ${paired}`);
console.log(`signers in an aggregate: ${[...setSizes].sort((a, b) => a[0] - b[0]).map(([k, v]) => `${k}: ${v}`).join(', ')}`);
console.log(`service RSS ${range(1, 1024)} MiB (peak VmHWM ${(Math.max(...samples.map((s) => s[2])) / 1024).toFixed(1)} MiB), descriptors ${range(3)}; ` +
  `warm-up ${WARMUP_MS / 1000} s: peak RSS ${(warmRss / 1024).toFixed(1)} MiB, ${warmFds} descriptors; devnet RSS ${range(4, 1024)} MiB`);
console.log(`samples (s, RSS KiB, descriptors): ${samples.map((s) => `${s[0]}:${s[1]}:${s[3]}`).join(' ')}`);
const failed = wrong.length > 0 || problems.length > 0;
for (const p of problems) console.log(`FAIL: ${p}`);
if (wrong.length) console.log(`FAIL: ${wrong.length} wrong answers or statuses (first: ${wrong[0].slice(0, 400)})`);
console.log(failed ? 'soak: FAILED' : 'soak: passed');
process.exit(failed ? 1 : 0);

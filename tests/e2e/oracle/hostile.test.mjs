// One table of hostile signer answers, run against the service binary and korvax-devnet: four
// honest signers beside one hostile signer (or, in the "lone" rows, the hostile signer as the
// only one that answers). Each row sends batches of concurrent requests and asserts:
// - the status: 200 while honest signers answer; a JSON error, never the bad key, when none does;
// - that a 200 aggregate is the honest signers' key sum and verifies by pairing (@noble/curves)
//   for the signed message, with a merkle proof to the network's root;
// - the service's peak memory (VmHWM in /proc/<pid>/status) below MEMORY_BOUND_MIB;
// - "/health" answering while the hostile requests are in flight;
// - no node text quoted at length: every log line and error body below TEXT_BOUND bytes.
// Run by CTest with SIGNATURE_SERVICE_BIN, DEVNET_BIN and NODE_PATH.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import harness from '../../harness/net.cjs';

import {
  base58Decode,
  base58Encode,
  sha256,
  ascii,
  intentMessage,
  g1Decompress,
  g2Decompress,
  g2Compress,
  verify,
  merkleRootFromProof,
} from '../../devnet/oracle/definitions.mjs';

const SEED = 31n;
const EPOCH = 5150n;
const SIGNERS = 5;
const CONCURRENT = 8;          // requests in flight per row
// The service's peak resident memory per row. Sanitized builds pass a bound of their own: their
// shadow memory and the quarantine of freed blocks are no part of the service's footprint.
const MEMORY_BOUND_MIB = Number(process.env.HOSTILE_MEMORY_BOUND_MIB || 200);
const TEXT_BOUND = 16 * 1024;  // bytes of a log line or an error body
const REQUEST_MS = 120_000;
const HEALTH_MS = 5_000;
const MIN_ROW_MS = 1_500;      // batches of requests go on at least this long

// hostile: the mode of the hostile signer; lone: the other signers all fail, so the hostile
// signer is the only one that answers (and the last in list order, its text the last error).
const ROWS = [
  { name: 'signature off the curve', hostile: 'off_curve' },
  { name: 'signature with x >= p', hostile: 'x_ge_p' },
  { name: 'key outside the G2 subgroup', hostile: 'non_subgroup' },
  { name: 'key at infinity, flag form', hostile: 'infinity_key' },
  { name: 'key at infinity, 64 zero bytes', hostile: 'zero_key' },
  { name: 'signature of the wrong length', hostile: 'signature_length' },
  { name: 'key of the wrong length', hostile: 'key_length' },
  { name: 'texts that are not Base58', hostile: 'non_base58' },
  { name: 'huge body (32 MiB)', hostile: 'huge_body' },
  { name: 'endless chunked body', hostile: 'endless_chunked' },
  { name: 'huge error text (600 KB)', hostile: 'huge_error' },
  { name: 'lone key outside the G2 subgroup', hostile: 'non_subgroup', lone: true },
  { name: 'lone huge error text', hostile: 'huge_error', lone: true },
];

const TYPES = [
  ['Swap', 'signCrossChainSwap'],
  ['Withdrawal', 'signCrossChainWithdrawal'],
  ['RequestInvalidation', 'signCrossChainInvalidation'],
];

// ---- processes ------------------------------------------------------------------------------

function startDevnet(args) {
  const child = spawn(process.env.DEVNET_BIN, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (c) => { err = (err + c).slice(-4000); });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`devnet not ready in 30 s: ${err}`)), 30_000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/^ready (http:\/\/127\.0\.0\.1:\d+)\n/);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1] });
      }
    });
    child.on('exit', (code) => reject(new Error(`devnet exited with ${code}: ${err}`)));
  });
}

// The service on a free port; tracks the longest line it writes.
async function startService(configured) {
  const log = { longest: 0, current: 0, bytes: 0, sample: '' };
  const started = await harness.spawnOnFreePort((port) => {
    const child = spawn(process.env.SIGNATURE_SERVICE_BIN, [], {
      cwd: mkdtempSync(join(tmpdir(), 'sigsvc-hostile-')),
      env: { PATH: process.env.PATH, PORT: String(port), KORVAX_RPC_URL: configured, NO_COLOR: '1', LOG_LEVEL: 'info' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const track = (chunk) => {
      log.bytes += chunk.length;
      let from = 0;
      for (let i = chunk.indexOf(10); i !== -1; i = chunk.indexOf(10, i + 1)) {
        log.current += i - from;
        if (log.current > log.longest) {
          log.longest = log.current;
          if (log.longest > TEXT_BOUND) log.sample = chunk.subarray(from, Math.min(i, from + 300)).toString();
        }
        log.current = 0;
        from = i + 1;
      }
      log.current += chunk.length - from;
      log.longest = Math.max(log.longest, log.current);
    };
    child.stdout.on('data', track);
    child.stderr.on('data', track);
    return child;
  });
  return { ...started, base: `http://127.0.0.1:${started.port}`, log };
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGKILL');
  await exited;
}

function memoryKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
  return { hwm: field('VmHWM'), rss: field('VmRSS') };
}

async function rpc(url, method, params) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  const body = await res.json();
  assert.equal(body.error, undefined, JSON.stringify(body.error));
  return body.result;
}

// ---- the table ------------------------------------------------------------------------------

for (const row of ROWS) {
  test(`hostile signer: ${row.name}`, { timeout: 240_000 }, async (t) => {
    const hostileIndex = row.lone ? SIGNERS - 1 : 0;
    const faults = row.lone
      ? ['--fault', `0-${SIGNERS - 2}:error=1`, '--fault', `${hostileIndex}:hostile=${row.hostile}`]
      : ['--fault', `${hostileIndex}:hostile=${row.hostile}`];
    let devnet;
    let service;
    try {
      devnet = await startDevnet(['--signers', String(SIGNERS), '--seed', String(SEED), '--epoch', String(EPOCH), ...faults]);
      service = await startService(devnet.url);
      const state = await (await fetch(`${devnet.url}/control`)).json();
      const signers = state.nodes.filter((n) => n.node !== 'configured');
      const honest = signers.filter((n) => n.node !== hostileIndex);
      const honestSum = honest.map((n) => g2Decompress(base58Decode(n.bls_pubkey))).reduce((a, b) => a.add(b));

      // /health probes from before the first request until the last one is answered.
      const probes = { sent: 0, ok: 0, failures: [] };
      let inFlight = true;
      const prober = (async () => {
        while (inFlight) {
          probes.sent++;
          try {
            const res = await fetch(`${service.base}/health`, { signal: AbortSignal.timeout(HEALTH_MS) });
            const body = await res.json();
            if (res.status === 200 && body.status === 'ok') probes.ok++;
            else probes.failures.push(`${res.status} ${JSON.stringify(body)}`);
          } catch (e) {
            probes.failures.push(String(e));
          }
          await new Promise((r) => setTimeout(r, 100));
        }
      })();
      const rssSamples = [];
      const sampler = setInterval(() => {
        try { rssSamples.push(memoryKiB(service.child.pid).rss); } catch {}
      }, 100);

      // Batches of the same CONCURRENT requests until MIN_ROW_MS has passed; the answers are
      // deterministic, so every batch must give the first batch's answers.
      const ask = (k) => {
        const [type, method] = TYPES[k % TYPES.length];
        const account = sha256(ascii(`hostile row ${row.name} ${k}`));
        return fetch(`${service.base}/intent-signature?request_pda=${base58Encode(account)}&request_type=${type}`,
          { signal: AbortSignal.timeout(REQUEST_MS) })
          .then(async (res) => ({ method, account, status: res.status, text: await res.text() }));
      };
      const rowStart = Date.now();
      let answers;
      let batches = 0;
      const drift = [];
      try {
        do {
          const batch = await Promise.all(Array.from({ length: CONCURRENT }, (_, k) => ask(k)));
          batches++;
          if (!answers) answers = batch;
          batch.forEach((a, k) => {
            const first = answers[k];
            const same = a.status === first.status &&
              (a.status !== 200 || JSON.parse(a.text).aggregated_signature === JSON.parse(first.text).aggregated_signature);
            if (!same) drift.push(`batch ${batches}, request ${k}: ${a.status} ${a.text.slice(0, 200)}`);
          });
        } while (Date.now() - rowStart < MIN_ROW_MS);
      } finally {
        inFlight = false;
        await prober;
        clearInterval(sampler);
      }

      // Every check of the row is reported, not only the first that fails.
      const problems = [];
      const check = (ok, what) => { if (!ok) problems.push(what); };
      for (const d of drift) check(false, `an answer differs from the first batch's: ${d}`);

      const after = await (await fetch(`${devnet.url}/control`)).json();
      const hostileNode = after.nodes.find((n) => n.node === hostileIndex);
      check(hostileNode.connections >= 1, 'the service never called the hostile signer');

      if (row.lone) {
        const probe = await (await fetch(hostileNode.url, {
          method: 'POST',
          body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'signCrossChainSwap', params: [base58Encode(sha256(ascii('probe')))] }),
        })).json();
        const badKey = probe.result?.value?.bls_pubkey;
        for (const a of answers) {
          check(a.status !== 200, `no valid answer, yet 200: ${a.text.slice(0, 200)}`);
          check(a.status === 500, `status ${a.status}: ${a.text.slice(0, 200)}`);
          check(a.text.length < TEXT_BOUND, `an error body of ${a.text.length} bytes`);
          let error;
          try { error = JSON.parse(a.text).error; } catch {}
          check(typeof error === 'string', `not a JSON error: ${a.text.slice(0, 200)}`);
          check(!badKey || !a.text.includes(badKey), 'the bad key is in the answer');
        }
      } else {
        const root = base58Decode((await rpc(devnet.url, 'getBlsMerkleRootSignatures', [String(EPOCH)])).value.merkle_root);
        for (const a of answers) {
          if (a.status !== 200) {
            check(false, `${a.method}: status ${a.status}: ${a.text.slice(0, 200)}`);
            continue;
          }
          const body = JSON.parse(a.text);
          let key;
          try { key = g2Decompress(base58Decode(body.aggregated_pubkey)); } catch (e) { check(false, `aggregate key: ${e.message}`); continue; }
          check(key.equals(honestSum) && body.aggregated_pubkey === base58Encode(g2Compress(honestSum)),
            `${a.method}: the aggregate key is not the honest signers' sum`);
          let sig;
          try { sig = g1Decompress(base58Decode(body.aggregated_signature)); } catch (e) { check(false, `aggregate signature: ${e.message}`); continue; }
          check(verify(sig, intentMessage(a.method, a.account), key), `${a.method}: the pairing does not hold`);
          check(body.merkle_proof, `${a.method}: no merkle proof`);
          if (body.merkle_proof) {
            const computed = merkleRootFromProof(base58Decode(body.aggregated_pubkey), body.merkle_proof.leaf_index,
              body.merkle_proof.proof_hashes.map(base58Decode));
            check(computed.equals(root), `${a.method}: the proof does not lead to the root`);
          }
        }
      }

      const peakMiB = memoryKiB(service.child.pid).hwm / 1024;
      check(peakMiB < MEMORY_BOUND_MIB, `peak RSS ${peakMiB.toFixed(1)} MiB (bound ${MEMORY_BOUND_MIB} MiB)`);
      check(probes.sent >= 1 && probes.failures.length === 0, `/health failed during the requests: ${probes.failures.slice(0, 3)}`);
      check(service.log.longest < TEXT_BOUND, `a log line of ${service.log.longest} bytes: ${service.log.sample}`);
      const statuses = answers.map((a) => a.status).join(',');
      t.diagnostic(`${batches} batches, first statuses ${statuses}; peak ${peakMiB.toFixed(1)} MiB (RSS up to ${(Math.max(0, ...rssSamples) / 1024).toFixed(1)} MiB); ` +
        `${probes.ok}/${probes.sent} health probes; longest log line ${service.log.longest} B; log ${service.log.bytes} B`);
      if (problems.length) {
        const counts = new Map();
        for (const p of problems) counts.set(p, (counts.get(p) ?? 0) + 1);
        assert.fail([...counts].map(([p, n]) => (n > 1 ? `${n}x ${p}` : p)).join('\n'));
      }
    } finally {
      await stop(service?.child);
      await stop(devnet?.child);
    }
  });
}

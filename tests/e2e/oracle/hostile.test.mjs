// One table of hostile signers, run against the service binary and korvax-devnet: honest
// signers beside hostile, silent, slow or rate-limiting ones (or, in the "lone" rows, the
// hostile signer as the only one that answers), or beside signers whose answers decode but do
// not verify for the intent. Each row sends batches of concurrent requests and asserts:
// - the status: 200 while honest signers answer; a JSON error, never the bad key, when none does;
//   with no class of more than half that signed one message, the retries' error;
// - where the answers decode but do not verify: the service's warnings about dropped answers
//   name exactly the bad signers (every signer when no class of more than half agrees), and
//   "/merkle-root-update-signature", which they sit out, answers the honest key sum, verifying;
// - that a 200 aggregate is the honest signers' key sum and verifies by pairing (@noble/curves)
//   for the signed message, with a merkle proof to the network's root;
// - the service's peak memory (VmHWM in /proc/<pid>/status) below MEMORY_BOUND_MIB;
// - "/health" (and, where the row says so, "/ready") answering 200 while the requests are in
//   flight;
// - no node text quoted at length: every log line and error body below TEXT_BOUND bytes;
// - where the row bounds it, each request's duration.
// Run by CTest with SIGNATURE_SERVICE_BIN, DEVNET_BIN and NODE_PATH.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  base58Decode,
  base58Encode,
  sha256,
  ascii,
  intentMessage,
  rootMessage,
  g1Decompress,
  g2Decompress,
  g2Compress,
  verify,
  merkleRootFromProof,
} from '../../devnet/oracle/definitions.mjs';
import {
  ONLY_SIGNING, TYPES, devnetState, lineCollector, memoryKiB, rpc, startDevnet, startService, stop,
} from './processes.mjs';

const SEED = 31n;
const EPOCH = 5150n;
const SIGNERS = 5;              // unless the row names its own count
const CONCURRENT = 8;          // requests in flight per row
// The service's peak resident memory per row. Sanitized builds pass a bound of their own: their
// shadow memory and the quarantine of freed blocks are no part of the service's footprint.
const MEMORY_BOUND_MIB = Number(process.env.HOSTILE_MEMORY_BOUND_MIB || 200);
const TEXT_BOUND = 16 * 1024;  // bytes of a log line or an error body
const REQUEST_MS = 120_000;
const PROBE_MS = 5_000;
const MIN_ROW_MS = 1_500;      // batches of requests go on at least this long
// The service's warning about an attempt's answers outside the agreeing class; the nodes follow.
const DROPPED = /Dropped \d+ of \d+ signer answers whose signature does not match the other signers'(?: \([^)]*\))?: (.+)$/;
const MISMATCH = "signature does not match the other signers'";

// fault: the devnet settings (--fault) of the bad signers, or a list of settings, one per bad
// signer; bad: how many there are (default 1, or the list's length), signers 0 .. bad-1;
// signers: the signer count (default SIGNERS); lone: one bad signer, the last in list order (its
// text the last error), and every other signer fails, so it is the only one that answers;
// mismatch: the bad answers decode but do not verify for the intent; noMajority: no class of
// more than half signed one message, so every attempt fails; env: service environment; ready:
// "/ready" probed beside "/health"; requestMs: the longest a request may take.
const ROWS = [
  { name: 'signature off the curve', fault: 'hostile=off_curve' },
  { name: 'signature with x >= p', fault: 'hostile=x_ge_p' },
  { name: 'key outside the G2 subgroup', fault: 'hostile=non_subgroup' },
  { name: 'key at infinity, flag form', fault: 'hostile=infinity_key' },
  { name: 'key at infinity, 64 zero bytes', fault: 'hostile=zero_key' },
  { name: 'signature of the wrong length', fault: 'hostile=signature_length' },
  { name: 'key of the wrong length', fault: 'hostile=key_length' },
  { name: 'texts that are not Base58', fault: 'hostile=non_base58' },
  { name: 'huge body (32 MiB)', fault: 'hostile=huge_body' },
  { name: 'endless chunked body', fault: 'hostile=endless_chunked' },
  { name: 'huge error text (600 KB)', fault: 'hostile=huge_error' },
  { name: 'lone key outside the G2 subgroup', fault: 'hostile=non_subgroup', lone: true },
  { name: 'lone huge error text', fault: 'hostile=huge_error', lone: true },
  // Their calls hold connections until the time-out; the pollers must not wait behind them.
  { name: '12 silent signers of 16', signers: 16, bad: 12, fault: `silent=1,${ONLY_SIGNING}`,
    env: { NODE_CALL_TIMEOUT_MS: '1500' }, ready: true },
  // A byte every 100 ms: a reply of ~250 bytes would take 25 s, so none completes in time.
  { name: '12 slow-drip signers beside 4 honest', signers: 16, bad: 12, fault: `hostile=slow_drip,drip_ms=100,${ONLY_SIGNING}`,
    env: { NODE_CALL_TIMEOUT_MS: '2000' }, ready: true },
  // The 20 s pause would pass the 2 s call time-out, so it is not taken: the call fails at
  // once and the request ends long before the pause would.
  { name: 'a 429 asking for a 20 s pause', fault: `rate_limit=1,retry_after=20,${ONLY_SIGNING}`,
    env: { NODE_CALL_TIMEOUT_MS: '2000' }, requestMs: 5_000 },
  { name: 'signature over another account', fault: 'hostile=other_message', mismatch: true },
  { name: "the next signer's signature", fault: 'hostile=stolen_signature', mismatch: true },
  { name: "the next signer's key", fault: 'hostile=stolen_key', mismatch: true },
  // Each answer fails alone, while the plain sum of all of them verifies.
  { name: 'an offset pair beside 4 honest', signers: 6, bad: 2, fault: 'hostile=offset_pair', mismatch: true },
  { name: 'two offset pairs beside 12 honest', signers: 16, bad: 4, fault: 'hostile=offset_pair', mismatch: true },
  { name: 'one of each beside 8 honest', signers: 13, mismatch: true, fault: ['hostile=other_message',
    'hostile=stolen_signature', 'hostile=stolen_key', 'hostile=offset_pair', 'hostile=offset_pair'] },
  // 6 of 10 signed the intent: more than half, so the other 4 are dropped.
  { name: 'second message on 40 %', signers: 10, bad: 4, fault: 'hostile=second_message', mismatch: true },
  // 4 and 4: neither class is more than half, so all 11 attempts fail (about 3.3 s).
  { name: 'second message on half', signers: 8, bad: 4, fault: 'hostile=second_message', mismatch: true,
    noMajority: true },
];

// An output handler that tracks the longest line into `log`.
function trackLines(log) {
  return (chunk) => {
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
}

// ---- the table ------------------------------------------------------------------------------

for (const row of ROWS) {
  test(`hostile signer: ${row.name}`, { timeout: 240_000 }, async (t) => {
    const count = row.signers ?? SIGNERS;
    const perSigner = Array.isArray(row.fault);
    const badCount = perSigner ? row.fault.length : row.bad ?? 1;
    const bad = row.lone ? [count - 1] : Array.from({ length: badCount }, (_, i) => i);
    const range = bad.length > 1 ? `${bad[0]}-${bad.at(-1)}` : String(bad[0]);
    const faults = row.lone
      ? ['--fault', `0-${count - 2}:error=1`, '--fault', `${range}:${row.fault}`]
      : perSigner ? row.fault.flatMap((f, i) => ['--fault', `${i}:${f}`]) : ['--fault', `${range}:${row.fault}`];
    const log = { longest: 0, current: 0, bytes: 0, sample: '' };
    const track = trackLines(log);
    const dropped = lineCollector((line) => DROPPED.test(line));
    const onOutput = row.mismatch ? (chunk) => { track(chunk); dropped.onOutput(chunk); } : track;
    let devnet;
    let service;
    try {
      // The good signers alone reach the quorum, so that the network's root can be read.
      const quorum = String(count - bad.length);
      devnet = await startDevnet(['--signers', String(count), '--quorum', quorum, '--seed', String(SEED), '--epoch', String(EPOCH), ...faults]);
      service = await startService(devnet.url, { env: row.env, onOutput, prefix: 'sigsvc-hostile-' });
      const state = await devnetState(devnet.url);
      const signers = state.nodes.filter((n) => n.node !== 'configured');
      const honest = signers.filter((n) => !bad.includes(n.node));
      const address = (n) => new URL(n.url).host;  // as the service's node list has it
      const honestSum = honest.map((n) => g2Decompress(base58Decode(n.bls_pubkey))).reduce((a, b) => a.add(b));

      // Probes from before the first request until the last one is answered.
      const probes = { sent: 0, ok: 0, failures: [] };
      let inFlight = true;
      const probe = async (path, expected) => {
        while (inFlight) {
          probes.sent++;
          try {
            const res = await fetch(`${service.base}${path}`, { signal: AbortSignal.timeout(PROBE_MS) });
            const body = await res.json();
            if (res.status === 200 && body.status === expected) probes.ok++;
            else probes.failures.push(`${path}: ${res.status} ${JSON.stringify(body)}`);
          } catch (e) {
            probes.failures.push(`${path}: ${e}`);
          }
          await new Promise((r) => setTimeout(r, 100));
        }
      };
      const prober = Promise.all([probe('/health', 'ok'), ...(row.ready ? [probe('/ready', 'ready')] : [])]);
      const rssSamples = [];
      const sampler = setInterval(() => {
        try { rssSamples.push(memoryKiB(service.child.pid).rss); } catch {}
      }, 100);

      // Batches of the same CONCURRENT requests until MIN_ROW_MS has passed; the answers are
      // deterministic, so every batch must give the first batch's answers.
      const ask = (k) => {
        const [type, method] = TYPES[k % TYPES.length];
        const account = sha256(ascii(`hostile row ${row.name} ${k}`));
        const sent = Date.now();
        return fetch(`${service.base}/intent-signature?request_pda=${base58Encode(account)}&request_type=${type}`,
          { signal: AbortSignal.timeout(REQUEST_MS) })
          .then(async (res) => ({ type, method, account, status: res.status, text: await res.text(), ms: Date.now() - sent }));
      };
      const rowStart = Date.now();
      let answers;
      let batches = 0;
      let longestMs = 0;
      const drift = [];
      const slow = [];
      try {
        do {
          const batch = await Promise.all(Array.from({ length: CONCURRENT }, (_, k) => ask(k)));
          batches++;
          if (!answers) answers = batch;
          batch.forEach((a, k) => {
            longestMs = Math.max(longestMs, a.ms);
            if (row.requestMs && a.ms >= row.requestMs) slow.push(`batch ${batches}, request ${k}: ${a.ms} ms`);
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
      for (const d of slow) check(false, `a request took ${row.requestMs} ms or more: ${d}`);

      const after = await devnetState(devnet.url);
      const badNodes = after.nodes.filter((n) => bad.includes(n.node));
      for (const n of badNodes) check(n.connections >= 1, `the service never called bad signer ${n.node}`);

      // The lone rows' signers all sit out root rounds: no root to read.
      const root = row.lone ? undefined
        : base58Decode((await rpc(devnet.url, 'getBlsMerkleRootSignatures', [String(EPOCH)])).value.merkle_root);
      if (row.lone || row.noMajority) {
        let badKey;
        if (row.lone) {
          const probe = await (await fetch(badNodes[0].url, {
            method: 'POST',
            body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'signCrossChainSwap', params: [base58Encode(sha256(ascii('probe')))] }),
          })).json();
          badKey = probe.result?.value?.bls_pubkey;
        }
        for (const a of answers) {
          check(a.status !== 200, `no valid answer, yet 200: ${a.text.slice(0, 200)}`);
          check(a.status === 500, `status ${a.status}: ${a.text.slice(0, 200)}`);
          check(a.text.length < TEXT_BOUND, `an error body of ${a.text.length} bytes`);
          let error;
          try { error = JSON.parse(a.text).error; } catch {}
          check(typeof error === 'string', `not a JSON error: ${a.text.slice(0, 200)}`);
          check(!badKey || !a.text.includes(badKey), 'the bad key is in the answer');
          if (row.noMajority) {
            // The last error: a signer's answer dropped by the cross-check.
            const prefix = `Failed to get signatures: Maximum retry count reached for retrieving ${a.type} request signatures: `;
            const last = typeof error === 'string' && error.startsWith(prefix) ? error.slice(prefix.length) : '';
            check(signers.some((n) => last === `${address(n)}: ${MISMATCH}`),
              `${a.type}: not the retries' error for a dropped answer: ${a.text.slice(0, 300)}`);
          }
        }
      } else {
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

      if (row.mismatch) {
        // Every attempt with drops names them: the bad signers, or all when none is kept.
        const named = new Set(dropped.lines.flatMap((line) => line.match(DROPPED)[1].split(', ')));
        const expected = (row.noMajority ? signers : badNodes).map(address);
        check(dropped.lines.length >= 1, 'no warning about dropped answers');
        for (const a of expected) check(named.has(a), `${a} is not named among the dropped answers`);
        for (const a of named) check(expected.includes(a), `${a} is named among the dropped answers`);

        // The bad signers sit out root rounds: the honest ones' sum, verifying for the root.
        const res = await fetch(`${service.base}/merkle-root-update-signature`, { signal: AbortSignal.timeout(REQUEST_MS) });
        const text = await res.text();
        check(res.status === 200, `merkle root: status ${res.status}: ${text.slice(0, 200)}`);
        if (res.status === 200) {
          const body = JSON.parse(text);
          const key = g2Decompress(base58Decode(body.aggregated_pubkey));
          const sig = g1Decompress(base58Decode(body.aggregated_signature));
          const signedRoot = base58Decode(body.bls_merkle_root);
          check(signedRoot.equals(root), 'merkle root: not the network\'s root');
          check(key.equals(honestSum), 'merkle root: the aggregate key is not the honest signers\' sum');
          check(verify(sig, rootMessage(EPOCH, signedRoot), key), 'merkle root: the pairing does not hold');
          check(merkleRootFromProof(base58Decode(body.aggregated_pubkey), body.leaf_index,
            body.merkle_proof_hashes.map(base58Decode)).equals(root), 'merkle root: the proof does not lead to the root');
        }
      }

      const peakMiB = memoryKiB(service.child.pid).hwm / 1024;
      check(peakMiB < MEMORY_BOUND_MIB, `peak RSS ${peakMiB.toFixed(1)} MiB (bound ${MEMORY_BOUND_MIB} MiB)`);
      check(probes.sent >= 1 && probes.failures.length === 0,
        `${probes.failures.length} of ${probes.sent} probes failed during the requests: ${probes.failures.slice(0, 3)}`);
      check(log.longest < TEXT_BOUND, `a log line of ${log.longest} bytes: ${log.sample}`);
      const statuses = answers.map((a) => a.status).join(',');
      t.diagnostic(`${batches} batches, first statuses ${statuses}, longest request ${longestMs} ms; peak ${peakMiB.toFixed(1)} MiB ` +
        `(RSS up to ${(Math.max(0, ...rssSamples) / 1024).toFixed(1)} MiB); ${probes.ok}/${probes.sent} probes; ` +
        `longest log line ${log.longest} B; log ${log.bytes} B`);
      if (problems.length) {
        const counts = new Map();
        for (const p of problems) counts.set(p, (counts.get(p) ?? 0) + 1);
        assert.fail([...counts].map(([p, n]) => (n > 1 ? `${n}x ${p}` : p)).join('\n'));
      }
    } finally {
      await service?.close();
      await stop(devnet?.child);
    }
  });
}

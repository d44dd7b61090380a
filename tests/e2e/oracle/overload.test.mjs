// The service under more signing requests than it admits, and callers that leave, run against
// the service binary and korvax-devnet:
// - beyond MAX_REQUESTS_IN_FLIGHT a request waits in line for at most LINE_WAIT_MS, then gets
//   503 with Retry-After; the admitted ones answer 200 and verify by pairing (@noble/curves);
//   /health and /ready answer throughout, the in-progress gauge stays within the bound, and the
//   resident memory comes back after the load;
// - a caller that closes its connection ends its request's node calls and retry rounds, and is
//   counted as 499 without an ERROR line;
// - SIGTERM under that load ends the process with status 0 within the 30 s grace.
// Run by CTest with SIGNATURE_SERVICE_BIN, DEVNET_BIN and NODE_PATH.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';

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
import { ONLY_SIGNING, TYPES, devnetState, lineCollector, memoryKiB, rpc, sleep, startDevnet, startService, stop } from './processes.mjs';

const SEED = 47n;
const EPOCH = 6060n;
const SIGNERS = 4;
const LIMIT = 2;                 // MAX_REQUESTS_IN_FLIGHT
const CLIENTS = 10 * LIMIT;      // requests held in flight at once
const LATENCY_MS = 1000;         // of every signing answer
const LINE_WAIT_MS = 500;        // the service's longest wait in line
const LOAD_MS = 4000;            // how long the load is held
const SAMPLE_MS = 100;           // between probes of /health, /ready, /metrics
const PROBE_MS = 5000;           // a probe's own time-out
const REQUEST_MS = 60_000;       // a signing request's own time-out
const RSS_MARGIN_KIB = 32 * 1024;
const RSS_SETTLE_MS = 10_000;
const OVERLOADED = { error: 'Service overloaded: too many signing requests in progress; retry later' };

// Every signer's signing answers come after LATENCY_MS; proofs, epochs and the list at once.
const SLOW_SIGNERS = ['--fault', `signers:latency=${LATENCY_MS},${ONLY_SIGNING}`];

function devnetArgs(faults) {
  return ['--signers', String(SIGNERS), '--seed', String(SEED), '--epoch', String(EPOCH), ...faults];
}

function intentPath(label, k) {
  const [type, method] = TYPES[k % TYPES.length];
  const account = sha256(ascii(label));
  return { method, account, path: `/intent-signature?request_pda=${base58Encode(account)}&request_type=${type}` };
}

// One signing request: { method, account, status, retryAfter, text, ms } or { error, ms }.
async function ask(base, label, k) {
  const { method, account, path } = intentPath(label, k);
  const sent = Date.now();
  try {
    const res = await fetch(base + path, { signal: AbortSignal.timeout(REQUEST_MS) });
    const text = await res.text();
    return { method, account, status: res.status, retryAfter: res.headers.get('retry-after'), text, ms: Date.now() - sent };
  } catch (e) {
    return { method, account, error: String(e.cause ?? e), ms: Date.now() - sent };
  }
}

// Keeps `clients` signing requests in flight, each client sending its next one as the last
// answers, until done() says so. The answers, in the order they came.
async function hold(base, clients, done, tag) {
  const results = [];
  await Promise.all(Array.from({ length: clients }, async (_, c) => {
    for (let n = 0; !done(); n++) {
      const r = await ask(base, `${tag} ${c} ${n}`, c + n);
      results.push(r);
      if (r.error) await sleep(50);  // the service is gone or going: no busy loop
    }
  }));
  return results;
}

// Calls sample() every SAMPLE_MS until stopped; stop() resolves once the last call ended.
function every(sample) {
  let running = true;
  const loop = (async () => {
    while (running) {
      await sample();
      await sleep(SAMPLE_MS);
    }
  })();
  return () => {
    running = false;
    return loop;
  };
}

const gauge = (text, name) => {
  const m = text.match(new RegExp(`^${name} (\\d+)$`, 'm'));
  return m ? Number(m[1]) : undefined;
};

// Problems are gathered so that a run reports every failed check, each kind once with a count.
function checker() {
  const problems = [];
  return {
    check: (ok, what) => { if (!ok) problems.push(what); },
    report: () => {
      if (!problems.length) return;
      const counts = new Map();
      for (const p of problems) counts.set(p, (counts.get(p) ?? 0) + 1);
      assert.fail([...counts].map(([p, n]) => (n > 1 ? `${n}x ${p}` : p)).join('\n'));
    },
  };
}

test('overload: beyond the bound requests wait briefly, then get 503; the admitted ones verify', { timeout: 120_000 }, async (t) => {
  let devnet;
  let service;
  try {
    devnet = await startDevnet(devnetArgs(SLOW_SIGNERS));
    service = await startService(devnet.url, { env: { MAX_REQUESTS_IN_FLIGHT: String(LIMIT) }, prefix: 'sigsvc-overload-' });
    const state = await devnetState(devnet.url);
    const keySum = state.nodes.filter((n) => n.node !== 'configured')
      .map((n) => g2Decompress(base58Decode(n.bls_pubkey))).reduce((a, b) => a.add(b));
    const root = base58Decode((await rpc(devnet.url, 'getBlsMerkleRootSignatures', [String(EPOCH)])).value.merkle_root);

    // The baseline after one answer: keys known, node connections open.
    const warm = await ask(service.base, 'overload warm-up', 0);
    assert.equal(warm.status, 200, warm.error ?? warm.text);
    const rssBefore = memoryKiB(service.child.pid).rss;

    const { check, report } = checker();
    const probe = (path, expected) => async () => {
      try {
        const res = await fetch(service.base + path, { signal: AbortSignal.timeout(PROBE_MS) });
        const body = await res.json();
        check(res.status === 200 && body.status === expected, `${path} during the load: ${res.status} ${JSON.stringify(body)}`);
      } catch (e) {
        check(false, `${path} during the load: ${e}`);
      }
    };
    const gauges = { limit: new Set(), inProgress: [], waiting: [] };
    const metrics = async () => {
      try {
        const res = await fetch(`${service.base}/metrics`, { signal: AbortSignal.timeout(PROBE_MS) });
        const text = await res.text();
        check(res.status === 200, `/metrics during the load: ${res.status}`);
        gauges.limit.add(gauge(text, 'signature_service_signing_requests_limit'));
        gauges.inProgress.push(gauge(text, 'signature_service_signing_requests_in_progress'));
        gauges.waiting.push(gauge(text, 'signature_service_signing_requests_waiting'));
      } catch (e) {
        check(false, `/metrics during the load: ${e}`);
      }
    };
    const samplers = [every(probe('/health', 'ok')), every(probe('/ready', 'ready')), every(metrics)];
    const deadline = Date.now() + LOAD_MS;
    let results;
    try {
      results = await hold(service.base, CLIENTS, () => Date.now() >= deadline, 'overload');
    } finally {
      await Promise.all(samplers.map((s) => s()));
    }

    const refused = results.filter((r) => r.status === 503);
    const admitted = results.filter((r) => r.status === 200);
    for (const r of results) {
      if (r.status !== 200 && r.status !== 503) check(false, `a request answered ${r.status ?? r.error}: ${(r.text ?? '').slice(0, 200)}`);
    }
    check(refused.length >= 1 && admitted.length >= 1, `${admitted.length} answers 200 and ${refused.length} 503: no overload`);
    for (const r of refused) {
      check(r.retryAfter === '1', `a 503 with retry-after ${r.retryAfter}`);
      let body;
      try { body = JSON.parse(r.text); } catch {}
      check(JSON.stringify(body) === JSON.stringify(OVERLOADED), `a 503 with the body ${r.text.slice(0, 200)}`);
      // After the wait in line, not at once and not once a slot frees (LATENCY_MS at least).
      check(r.ms >= LINE_WAIT_MS - 50, `a 503 after ${r.ms} ms, before the ${LINE_WAIT_MS} ms wait in line`);
      check(r.ms < LATENCY_MS, `a 503 after ${r.ms} ms, not before the ${LATENCY_MS} ms node latency`);
    }
    for (const a of admitted) {
      const body = JSON.parse(a.text);
      const key = g2Decompress(base58Decode(body.aggregated_pubkey));
      check(key.equals(keySum) && body.aggregated_pubkey === base58Encode(g2Compress(keySum)),
        `${a.method}: the aggregate key is not the signers' sum`);
      const sig = g1Decompress(base58Decode(body.aggregated_signature));
      check(verify(sig, intentMessage(a.method, a.account), key), `${a.method}: the pairing does not hold`);
      const computed = merkleRootFromProof(base58Decode(body.aggregated_pubkey), body.merkle_proof.leaf_index,
        body.merkle_proof.proof_hashes.map(base58Decode));
      check(computed.equals(root), `${a.method}: the proof does not lead to the root`);
    }

    check(gauges.limit.size === 1 && gauges.limit.has(LIMIT), `the limit gauge read ${[...gauges.limit]}`);
    const maxInProgress = Math.max(...gauges.inProgress);
    const maxWaiting = Math.max(...gauges.waiting);
    check(maxInProgress <= LIMIT, `${maxInProgress} signing requests in progress, beyond the bound of ${LIMIT}`);
    check(maxWaiting >= 1, 'no request was ever seen waiting in line: no overload');

    // The memory taken under the load is given back (or at least not kept growing).
    let rssAfter;
    for (const until = Date.now() + RSS_SETTLE_MS; ; await sleep(250)) {
      rssAfter = memoryKiB(service.child.pid).rss;
      if (rssAfter <= rssBefore + RSS_MARGIN_KIB || Date.now() >= until) break;
    }
    check(rssAfter <= rssBefore + RSS_MARGIN_KIB,
      `RSS ${(rssAfter / 1024).toFixed(1)} MiB after the load, ${(rssBefore / 1024).toFixed(1)} MiB before`);

    const ms = (rs) => (rs.length ? `${Math.min(...rs.map((r) => r.ms))}..${Math.max(...rs.map((r) => r.ms))} ms` : '-');
    t.diagnostic(`${admitted.length} answers 200 (${ms(admitted)}), ${refused.length} 503 (${ms(refused)}); ` +
      `in progress up to ${maxInProgress}, waiting up to ${maxWaiting} in ${gauges.inProgress.length} samples; ` +
      `RSS ${(rssBefore / 1024).toFixed(1)} -> ${(rssAfter / 1024).toFixed(1)} MiB`);
    report();
  } finally {
    await service?.close();
    await stop(devnet?.child);
  }
});

test('a caller that leaves: its request calls no node again, counted as 499 without an ERROR line', { timeout: 60_000 }, async (t) => {
  const ASK_MS = 700;    // the caller leaves after this, while the retry rounds go on
  const LAND_MS = 300;   // for the cancellation to reach the node calls
  const WATCH_MS = 2000; // a retry round every 300 ms would show here
  const errors = lineCollector((line) => / ERROR /.test(line));
  let devnet;
  let service;
  try {
    // Every signing call fails, so the service retries its round every 300 ms.
    devnet = await startDevnet(devnetArgs(['--fault', `signers:error=1,${ONLY_SIGNING}`]));
    service = await startService(devnet.url, { onOutput: errors.onOutput, prefix: 'sigsvc-overload-' });
    const signerRequests = async () => (await devnetState(devnet.url)).nodes
      .filter((n) => n.node !== 'configured').reduce((sum, n) => sum + n.requests, 0);

    const start = await signerRequests();
    const { path } = intentPath('a caller that leaves', 0);
    let answered = false;
    const req = http.get(service.base + path, { agent: false });
    req.on('response', () => { answered = true; });
    req.on('error', () => {});
    await sleep(ASK_MS);
    const atLeave = await signerRequests();
    req.destroy();
    await sleep(LAND_MS);
    const afterLeave = await signerRequests();
    await sleep(WATCH_MS);
    const later = await signerRequests();

    const { check, report } = checker();
    check(!answered, `the request answered within ${ASK_MS} ms: the retry rounds were not under way`);
    check(atLeave - start >= 2 * SIGNERS, `${atLeave - start} signer calls before the caller left: fewer than two rounds`);
    check(later === afterLeave, `${later - afterLeave} signer calls in the ${WATCH_MS} ms after the caller left`);

    const metrics = await (await fetch(`${service.base}/metrics`)).text();
    const series = metrics.split('\n').filter((l) => l.startsWith('signature_service_http_requests_total{route="/intent-signature"'));
    check(series.length === 1 && series[0] === 'signature_service_http_requests_total{route="/intent-signature",status="499"} 1',
      `/intent-signature answers counted: ${series.join('; ') || 'none'}`);
    check(errors.lines.length === 0, `ERROR lines: ${errors.lines.slice(0, 3).join('\n')}`);
    t.diagnostic(`signer calls: ${atLeave - start} before the caller left, ${afterLeave - atLeave} while the cancel landed, ` +
      `${later - afterLeave} after`);
    report();
  } finally {
    await service?.close();
    await stop(devnet?.child);
  }
});

test('SIGTERM under overload ends the process with status 0 within the grace', { timeout: 120_000 }, async (t) => {
  const GRACE_MS = 31_000;   // the service's 30 s and a second for the exit itself
  const LOAD_BOUND_MS = 60_000;
  let devnet;
  let service;
  try {
    devnet = await startDevnet(devnetArgs(SLOW_SIGNERS));
    service = await startService(devnet.url, { env: { MAX_REQUESTS_IN_FLIGHT: String(LIMIT) }, prefix: 'sigsvc-overload-' });
    const exit = new Promise((resolve) => service.child.once('exit', (code, signal) => resolve({ code, signal })));
    let exited = false;
    exit.then(() => { exited = true; });

    // The load goes on until the process has ended, so SIGTERM meets a full line too.
    const loadEnd = Date.now() + LOAD_BOUND_MS;
    const load = hold(service.base, CLIENTS + 4, () => exited || Date.now() >= loadEnd, 'sigterm');
    let waiting = 0;
    for (const until = Date.now() + 10_000; waiting < CLIENTS / 2 && Date.now() < until; await sleep(SAMPLE_MS)) {
      const text = await (await fetch(`${service.base}/metrics`, { signal: AbortSignal.timeout(PROBE_MS) })).text();
      waiting = gauge(text, 'signature_service_signing_requests_waiting') ?? 0;
    }

    const sent = Date.now();
    service.child.kill('SIGTERM');
    let timer;
    const ended = await Promise.race([exit, new Promise((resolve) => { timer = setTimeout(resolve, GRACE_MS, null); })]);
    clearTimeout(timer);
    const tookMs = Date.now() - sent;
    const results = await load;

    assert.ok(waiting >= CLIENTS / 2, `only ${waiting} requests waited in line before SIGTERM`);
    assert.ok(ended, `the process still ran ${GRACE_MS} ms after SIGTERM`);
    assert.deepEqual(ended, { code: 0, signal: null }, `the process ended with ${JSON.stringify(ended)} after SIGTERM`);
    const statuses = new Map();
    for (const r of results) {
      const k = r.status ?? 'no answer';
      statuses.set(k, (statuses.get(k) ?? 0) + 1);
    }
    t.diagnostic(`${waiting} waiting at SIGTERM; exit after ${tookMs} ms; answers ${JSON.stringify([...statuses])}`);
  } finally {
    await service?.close();
    await stop(devnet?.child);
  }
});

// Processes of the Node-driven end-to-end tests: korvax-devnet and the service binary on
// loopback, each stopped (and its working folder removed) by the test that started it.
// DEVNET_BIN and SIGNATURE_SERVICE_BIN name the binaries.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import harness from '../../harness/net.cjs';

export const SIGNING_METHODS = ['signCrossChainSwap', 'signCrossChainWithdrawal', 'signCrossChainInvalidation'];
// A devnet fault setting that limits a node's faults to the signing methods, so that its
// merkle proofs, epochs and node list stay honest.
export const ONLY_SIGNING = `methods=${SIGNING_METHODS.join('+')}`;

// [request_type, the signing method it calls]
export const TYPES = [
  ['Swap', 'signCrossChainSwap'],
  ['Withdrawal', 'signCrossChainWithdrawal'],
  ['RequestInvalidation', 'signCrossChainInvalidation'],
];

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves with { child, url } once the devnet writes its "ready" line.
export function startDevnet(args) {
  const child = spawn(process.env.DEVNET_BIN, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (c) => { err = (err + c).slice(-4000); });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`devnet not ready in 30 s: ${err}`));
    }, 30_000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/^ready (http:\/\/127\.0\.0\.1:\d+)\n/);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1] });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`devnet exited with ${code}: ${err}`));
    });
  });
}

// The service on a free port, in an empty working folder of its own (no .env of the checkout
// is read). onOutput sees every chunk of its standard output and error. Returns { child, port,
// base, close }; close() kills it if it still runs and removes the folder.
export async function startService(configured, { env = {}, onOutput = () => {}, prefix = 'sigsvc-e2e-' } = {}) {
  const cwd = mkdtempSync(join(tmpdir(), prefix));
  const remove = () => rmSync(cwd, { recursive: true, force: true });
  let started;
  try {
    started = await harness.spawnOnFreePort((port) => {
      const child = spawn(process.env.SIGNATURE_SERVICE_BIN, [], {
        cwd,
        env: { PATH: process.env.PATH, PORT: String(port), KORVAX_RPC_URL: configured, NO_COLOR: '1', LOG_LEVEL: 'info', ...env },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      child.stdout.on('data', onOutput);
      child.stderr.on('data', onOutput);
      return child;
    });
  } catch (e) {
    remove();
    throw e;
  }
  const close = async () => {
    await stop(started.child);
    remove();
  };
  return { ...started, base: `http://127.0.0.1:${started.port}`, close };
}

// SIGKILL, then waits for the exit; nothing when the process has ended already.
export async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGKILL');
  await exited;
}

// { hwm, rss } in KiB, from /proc/<pid>/status.
export function memoryKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
  return { hwm: field('VmHWM'), rss: field('VmRSS') };
}

// A JSON-RPC call that must succeed; its result.
export async function rpc(url, method, params) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  const body = await res.json();
  assert.equal(body.error, undefined, JSON.stringify(body.error));
  return body.result;
}

export async function devnetState(url) {
  const res = await fetch(`${url}/control`);
  assert.equal(res.status, 200);
  return res.json();
}

// Collects the full lines of a stream of chunks; keep(line) picks those worth keeping.
export function lineCollector(keep) {
  const lines = [];
  let partial = '';
  const onOutput = (chunk) => {
    const parts = (partial + chunk).split('\n');
    partial = parts.pop();
    if (partial.length > 64 * 1024) partial = '';  // memory stays bounded on an endless line
    for (const line of parts) if (keep(line)) lines.push(line);
  };
  return { lines, onOutput };
}

// Loopback helpers for the Node-driven tests: free ports and waiting for a listener.
'use strict';
const fs = require('node:fs');
const net = require('node:net');

// The kernel's ephemeral port range [first, last]; outgoing connections take their local ports
// from it, so servers that must be told their port use ports below it.
function ephemeralRange() {
  try {
    const [first, last] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    if (first > 0 && first <= last) return [first, last];
  } catch {}
  return [32768, 60999];
}

function bindable(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen({ port, host: '0.0.0.0', exclusive: true }, () => s.close(() => resolve(true)));
  });
}

// A port below the ephemeral range, chosen at random and bindable a moment ago. Another test
// may still take it first: start servers with startOnFreePort.
async function freePort() {
  const [first] = ephemeralRange();
  const low = first > 11000 ? 10000 : 1024;
  for (let i = 0; i < 200; i++) {
    const port = low + Math.floor(Math.random() * (first - low));
    if (await bindable(port)) return port;
  }
  throw new Error('no free port below the ephemeral range');
}

// Calls start(port) with fresh ports until it resolves true (the server listens); returns the
// port. start resolves false when the server could not bind, after cleaning up.
async function startOnFreePort(start, attempts = 8) {
  for (let i = 0; i < attempts; i++) {
    const port = await freePort();
    if (await start(port)) return port;
  }
  throw new Error(`no server started after ${attempts} ports`);
}

// Spawns a server told its port through the environment variable PORT, on a free port; retries
// with another port when the process exits before listening. Returns { child, port }.
async function spawnOnFreePort(spawnWith, ms = 20000) {
  let child;
  const port = await startOnFreePort(async (p) => {
    child = spawnWith(p);
    const exited = new Promise((resolve) => child.once('exit', () => resolve(false)));
    const listening = waitForPort(p, ms).then(() => true, () => false);
    const ok = await Promise.race([listening, exited]);
    if (!ok) child.kill('SIGKILL');
    return ok;
  });
  return { child, port };
}

// Resolves once 127.0.0.1:port accepts a connection; rejects after `ms` milliseconds.
async function waitForPort(port, ms = 20000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => {
        c.destroy();
        resolve(true);
      });
      c.once('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`port ${port} did not open`);
}

module.exports = { freePort, startOnFreePort, spawnOnFreePort, waitForPort };

// The running service's OpenAPI document validated by an independent parser, and its Swagger
// UI opened in headless Chromium: three operations render and "Try it out" on /health gets 200.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnOnFreePort } = require('../harness/net.cjs');

const BIN = process.env.SIGNATURE_SERVICE_BIN;
const ARTIFACTS = process.env.ARTIFACT_DIR || os.tmpdir();
const CHROMIUM = '/usr/bin/chromium';

let service;
let base;
let cwd;  // the service's empty working folder, removed at the end

test.before(async () => {
  assert.ok(BIN, 'SIGNATURE_SERVICE_BIN is not set');
  cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'sigsvc-web-'));
  const started = await spawnOnFreePort((port) => spawn(BIN, [], {
    cwd,
    env: { PATH: process.env.PATH, PORT: String(port), KORVAX_RPC_URL: 'http://127.0.0.1:9', NO_COLOR: '1' },
    stdio: 'ignore',
  }));
  service = started.child;
  base = `http://127.0.0.1:${started.port}`;
});

test.after(() => {
  if (service) service.kill('SIGKILL');
  if (cwd) fs.rmSync(cwd, { recursive: true, force: true });
});

test('the served document is a valid OpenAPI 3.0.3 document', async () => {
  const SwaggerParser = require('@apidevtools/swagger-parser');
  const res = await fetch(`${base}/api-docs/openapi.json`);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'application/json');
  const doc = await res.json();
  assert.equal(doc.openapi, '3.0.3');
  const api = await SwaggerParser.validate(structuredClone(doc));
  assert.deepEqual(Object.keys(api.paths), ['/health', '/intent-signature', '/merkle-root-update-signature']);
});

test('the Swagger UI renders the three operations and runs /health', async (t) => {
  if (!fs.existsSync(CHROMIUM)) {
    t.skip(`Chromium is not installed at ${CHROMIUM} (Debian package "chromium"); browser check skipped`);
    return;
  }
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 1400 } });
    await page.goto(`${base}/swagger-ui/`, { waitUntil: 'load', timeout: 60000 });
    const ops = page.locator('.opblock');
    await ops.nth(2).waitFor({ timeout: 60000 });
    assert.equal(await ops.count(), 3);
    const paths = await page.locator('.opblock-summary-path').allInnerTexts();
    assert.deepEqual(paths.map((p) => p.replace(/\u200b/g, '').trim()).sort(),
      ['/health', '/intent-signature', '/merkle-root-update-signature']);

    const health = page.locator('.opblock').filter({ has: page.locator('[data-path="/health"]') });
    await health.locator('.opblock-summary').click();
    await health.locator('button.try-out__btn').click();
    await health.locator('button.execute').click();
    const status = health.locator('.live-responses-table tbody .response-col_status');
    await status.first().waitFor({ timeout: 30000 });
    assert.equal((await status.first().innerText()).trim(), '200');
    const body = await health.locator('.live-responses-table tbody .response-col_description').first().innerText();
    assert.match(body, /"status": "ok"/);

    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, 'swagger-ui.png'), fullPage: true });
  } finally {
    await browser.close();
  }
});

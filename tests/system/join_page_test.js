// The join page in a real browser: an installation made by vinu-home-init,
// its gateway served by vinu_gateway_probe over TLS, and Debian's headless
// Chromium driven by playwright-core opening join links with different
// fragments.
//
// Usage: node join_page_test.js --init <vinu-home-init> --probe <vinu_gateway_probe>
//            --playwright <folder with node_modules/playwright-core> --artifacts <folder>
'use strict';

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i + 1 < argv.length; i += 2) args[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const key of ['init', 'probe', 'playwright', 'artifacts']) {
    if (!args[key]) throw new Error(`missing --${key}`);
  }
  return args;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts the probe and resolves with its listening address once it printed
// its line; rejects when it exits first or stays silent for 20 seconds.
function startProbe(probe, config) {
  const child = childProcess.spawn(probe, ['--config', config], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const listening = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('probe did not report listening within 20 s')), 20000);
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^gateway listening on (\S+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`probe exited (${code ?? signal}) before listening: ${stderr}`));
    });
  });
  return { child, listening };
}

// Resolves with the probe's exit code once SIGTERM has ended it.
function stopProbe(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => {
    child.once('exit', (code) => resolve(code));
    child.kill('SIGTERM');
  });
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const { chromium } = require(path.join(path.resolve(args.playwright), 'node_modules', 'playwright-core'));
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vinu-join-page-'));
  let probe = null;
  let browser = null;
  try {
    // The installation: a self-signed certificate for 127.0.0.1; the
    // backends are never started, the page needs none.
    const binDir = path.join(tmp, 'bin');
    fs.mkdirSync(binDir);
    for (const name of ['vinu-messenger', 'vinu-discovery']) fs.writeFileSync(path.join(binDir, name), '');
    const [port, messengerPort, discoveryPort] = [await freePort(), await freePort(), await freePort()];
    const dataDir = path.join(tmp, 'room');
    childProcess.execFileSync(args.init, [
      '-public-ip', '127.0.0.1', '-data-dir', dataDir, '-bin-dir', binDir, '-port', String(port),
      '-messenger-listen', `127.0.0.1:${messengerPort}`, '-discovery-listen', `127.0.0.1:${discoveryPort}`,
    ], { stdio: ['ignore', 'ignore', 'inherit'], timeout: 60000 });

    const started = startProbe(args.probe, path.join(dataDir, 'home.json'));
    probe = started.child;
    const address = await started.listening;
    const listenPort = address.slice(address.lastIndexOf(':') + 1);
    assert.equal(listenPort, String(port));
    const pageUrl = `https://127.0.0.1:${port}/i/`;

    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--ignore-certificate-errors'],
    });
    const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
    const page = await context.newPage();
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));

    const validCode = 'VINU3.' + 'AbCd-_9z'.repeat(5);  // 40 base64url characters
    const cases = [
      { name: 'valid compact code', fragment: validCode, valid: true },
      { name: 'shortest valid code', fragment: 'VINU1.' + 'a'.repeat(20), valid: true },
      { name: 'empty fragment', fragment: '', valid: false },
      { name: '19 code characters', fragment: 'VINU2.' + 'a'.repeat(19), valid: false },
      { name: 'unknown version', fragment: 'VINU4.' + 'a'.repeat(40), valid: false },
      { name: 'character outside base64url', fragment: 'VINU3.' + 'a'.repeat(30) + '+', valid: false },
    ];
    // A fresh load for each fragment: the page's script runs once, at load,
    // and a second visit that changes only the fragment would not load again.
    const open = async (fragment) => {
      await page.goto('about:blank');
      requests.length = 0;
      return page.goto(`${pageUrl}#${fragment}`, { waitUntil: 'load' });
    };
    let failures = 0;
    for (const c of cases) {
      const response = await open(c.fragment);
      try {
        assert.equal(response.status(), 200);
        const policy = {
          'content-type': ['text/html; charset=utf-8'],
          'referrer-policy': ['no-referrer'],
          'cache-control': ['no-store'],
          'x-content-type-options': ['nosniff'],
          'content-security-policy': ["default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; " +
            "base-uri 'none'; frame-ancestors 'none'; form-action 'none'"],
        };
        for (const [name, values] of Object.entries(policy)) {
          assert.deepEqual(await response.headerValues(name), values, name);
        }
        assert.equal(await page.locator('html').getAttribute('lang'), 'ru');
        const link = page.locator('#open');
        const status = (await page.locator('#status').textContent()).trim();
        if (c.valid) {
          assert.equal(await link.isVisible(), true, 'open link visible');
          assert.equal(await link.getAttribute('href'), 'vinu://join/' + c.fragment);
          assert.match(status, /Передаём приглашение приложению/);
        } else {
          assert.equal(await link.isVisible(), false, 'open link hidden');
          assert.notEqual(await link.getAttribute('href'), 'vinu://join/' + c.fragment);
          assert.match(status, /нет действительного приглашения/);
          assert.match(status, /новую ссылку или QR-код/);
        }
        // Only the page itself was fetched: the fragment never leaves the
        // browser, and nothing else is loaded.
        assert.deepEqual(requests, [`${pageUrl}`]);
        console.log(`ok: ${c.name}`);
      } catch (e) {
        failures++;
        console.log(`FAIL: ${c.name}: ${e.message}`);
      }
    }

    // The valid invitation at phone width, kept for a person to look at.
    await open(validCode);
    assert.equal(await page.locator('#open').isVisible(), true, 'open link visible on the screenshot');
    fs.mkdirSync(args.artifacts, { recursive: true });
    const shot = path.resolve(args.artifacts, 'join-page.png');
    await page.screenshot({ path: shot, fullPage: true });
    assert.ok(fs.statSync(shot).size > 0);
    console.log(`screenshot: ${shot}`);

    // The probe stops cleanly on SIGTERM, as benchmarks and tests stop it.
    await browser.close();
    browser = null;
    const code = await stopProbe(probe);
    probe = null;
    assert.equal(code, 0, 'probe exit code after SIGTERM');

    if (failures > 0) throw new Error(`${failures} of ${cases.length} cases failed`);
    console.log(`all ${cases.length} cases passed`);
  } finally {
    if (browser) await browser.close();
    if (probe) await stopProbe(probe);
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});

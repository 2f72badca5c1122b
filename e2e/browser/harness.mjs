// Starts the real programs of a build (the launcher built for the stand-in configuration
// server, and that server) and Debian's Chromium, kept off the network.
//
//   VK7R_BUILD_DIR   the build folder (default: build/test in the repository)
//   VK7R_SCREENSHOTS where the screenshots go (default: docs/screenshots)
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import { chromium } from 'playwright-core';

export const repo = fileURLToPath(new URL('../../', import.meta.url));
export const buildDir = process.env.VK7R_BUILD_DIR ?? join(repo, 'build/test');
export const screenshotDir = process.env.VK7R_SCREENSHOTS ?? join(repo, 'docs/screenshots');

// A port of this run's own for the stand-in server, free when the file's tests begin: a
// launcher starts before its test's server (and may outlive several), so it is told this one
// in advance (VK7R_TEST_SERVER_URL, which only the test builds read).
async function freePort() {
  const probe = createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}
export const serverPort = await freePort();
const serverURL = `http://127.0.0.1:${serverPort}/api/vk7r-config`;
export const launcherProgram = join(buildDir, 'e2e/vk7r-config-e2e');
// The same launcher with a fake editor built in, which does what the folder named by
// VK7R_FAKE_DIR tells it (e2e/fake_editor.sh).
export const fakeEditorLauncher = join(buildDir, 'e2e/vk7r-config-e2e-fake');
const serverProgram = join(buildDir, 'bin/vk7r-config-server');
export const editorProgram = join(buildDir, 'bin/vk7r-editor');

// Whatever a test started ends with the test program, also when it fails on its way.
const live = new Set();
process.on('exit', () => {
  for (const child of live) child.kill('SIGKILL');
});

// A started program: its first output line, what it wrote, and a way to end it.
export class Program {
  constructor(file, args, env = {}) {
    this.child = spawn(file, args, {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, ...env },
    });
    this.stdout = '';
    this.stderr = '';
    live.add(this.child);
    this.exited = new Promise((resolve) =>
      this.child.on('exit', (code) => {
        live.delete(this.child);
        resolve(code);
      }),
    );
    this.child.stdout.on('data', (d) => (this.stdout += d));
    this.child.stderr.on('data', (d) => (this.stderr += d));
  }

  async firstLine(timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    while (!this.stdout.includes('\n') && Date.now() < deadline) {
      if (this.child.exitCode !== null) break;
      await sleep(10);
    }
    return this.stdout.split('\n')[0];
  }

  // Ends the program (SIGTERM) and waits for it; returns its exit status.
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    return this.exited;
  }
}

// The launcher built for the stand-in server; `url` is the address its banner printed.
export async function startLauncher({ program = launcherProgram, env = {} } = {}) {
  const p = new Program(program, [], { VK7R_TEST_SERVER_URL: serverURL, ...env });
  const line = await p.firstLine();
  const url = /(http:\/\/\S+)$/.exec(line)?.[1];
  if (!url || !line.startsWith(`vK7R Config v${version} `)) {
    throw new Error(`no banner of ${version}: ${line} ${p.stderr}`);
  }
  p.url = url;
  p.origin = url.slice(0, url.indexOf('/#'));
  p.token = url.slice(url.indexOf('#') + 1);
  return p;
}

// The policy this build carries, as its stand-in server serves it unless told otherwise (null
// in a build folder without that server), and its version: what the launcher under test
// reports as its own.
async function builtInPolicy() {
  if (!existsSync(serverProgram)) return null;
  const p = new Program(serverProgram, ['-listen', '127.0.0.1:0']);
  try {
    const addr = /^listening on (\S+)$/.exec(await p.firstLine())?.[1];
    if (!addr) throw new Error(`stand-in server did not start: ${p.stderr}`);
    const answer = await fetch(`http://${addr}/api/vk7r-config/v1/version`);
    return Object.freeze(await answer.json());
  } finally {
    await p.stop();
  }
}
export const basePolicy = await builtInPolicy();
export const version = basePolicy?.version;

// The stand-in configuration server on the launchers' port, answering with `policy` (an
// object, or text as it is) after `delayMs`.
export async function startConfigServer({ policy = basePolicy, delayMs = 0 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'vk7r-browser-'));
  const file = join(dir, 'policy.json');
  writeFileSync(file, typeof policy === 'string' ? policy : JSON.stringify(policy));
  const args = ['-listen', `127.0.0.1:${serverPort}`, '-policy', file, '-delay-ms', `${delayMs}`];
  // The port may still be held for a moment by the server of the previous test.
  for (let attempt = 0; ; attempt++) {
    const p = new Program(serverProgram, args);
    const line = await p.firstLine();
    if (line.startsWith('listening on ')) {
      const stop = p.stop.bind(p);
      p.stop = async () => {
        const code = await stop();
        rmSync(dir, { recursive: true, force: true });
        return code;
      };
      return p;
    }
    await p.stop();
    if (attempt === 50) throw new Error(`stand-in server did not start: ${p.stderr}`);
    await sleep(100);
  }
}

// Flags that keep the browser off the network and away from every service of its own; the
// pages under test are all on loopback addresses.
const OFFLINE_FLAGS = [
  '--no-sandbox', // the tests may run as root, where the sandbox cannot start
  '--no-first-run',
  '--no-default-browser-check',
  '--no-proxy-server',
  '--no-pings',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-default-apps',
  '--disable-domain-reliability',
  '--disable-client-side-phishing-detection',
  '--disable-sync',
  '--metrics-recording-only',
  '--safebrowsing-disable-auto-update',
  '--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication,' +
    'CertificateTransparencyComponentUpdater,InterestFeedContentSuggestions',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE [::1]',
];

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: OFFLINE_FLAGS,
  });
}

export const WIDE = { width: 1280, height: 800 };
export const NARROW = { width: 390, height: 844 };

// A fresh tab whose console errors, uncaught exceptions and content-policy violations are
// collected in `problems`.
export async function openTab(browser, { viewport = WIDE, context } = {}) {
  const ctx = context ?? (await browser.newContext({ viewport }));
  const page = await ctx.newPage();
  page.problems = [];
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    // Chromium logs every failed request. An API route's failure answer (the envelope with
    // status 400, a guard refusal) or a launcher that has gone away is what the page is made
    // to show; a failed page file is not.
    const where = new URL(m.location().url || 'about:blank', 'http://x/');
    if (where.pathname.startsWith('/api/') && m.text().startsWith('Failed to load resource: ')) {
      return;
    }
    page.problems.push(`console error: ${m.text()} (${m.location().url})`);
  });
  page.on('pageerror', (e) => page.problems.push(`uncaught: ${e.message}`));
  await page.exposeBinding('vk7rPolicyViolation', (_, text) =>
    page.problems.push(`content policy: ${text}`),
  );
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      window.vk7rPolicyViolation(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  return page;
}

// Text of the page body read in the wrong voice: each text with a Cyrillic letter must be in
// Russian, each other text with a Latin word in English, by the nearest lang attribute. The
// elements named by `skip` hold a code or a path, which is in neither language.
export function wrongLanguage(page, skip = []) {
  return page.evaluate((skip) => {
    const wrong = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim();
      const want = /[А-Яа-яЁё]/.test(text) ? 'ru' : /[A-Za-z]{2}/.test(text) ? 'en' : null;
      const holder = node.parentElement;
      if (want === null || skip.some((id) => holder.closest(`#${id}`))) continue;
      const lang = holder.closest('[lang]')?.lang;
      if (lang !== want) wrong.push(`${text} (${lang}, not ${want})`);
    }
    return wrong;
  }, skip);
}

// The node of the accessibility tree that assistive technology has for `selector`.
export async function accessibleNode(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send('DOM.getDocument');
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', {
      nodeId,
      fetchRelatives: false,
    });
    return nodes[0];
  } finally {
    await cdp.detach();
  }
}

// What assistive technology says to describe the element that `selector` names.
export async function accessibleDescription(page, selector) {
  return (await accessibleNode(page, selector))?.description?.value ?? '';
}

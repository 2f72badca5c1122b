// Opening the editor and stopping the launcher from its page in a real browser: the real
// launcher against the stand-in configuration server, and the launcher with a fake editor
// built in. Outcomes the real programs cannot be brought to give on demand are answered by
// request interception.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, test } from 'node:test';

import { NARROW, WIDE, fakeEditorLauncher, version } from './harness.mjs';
import {
  T,
  VIN,
  answerLogin,
  checked,
  envelope,
  launcher,
  openLauncher,
  refusalMessage,
  replaceLauncher,
  serve,
  shoot,
  usePage,
  view,
} from './launcher-page.mjs';

usePage();

describe('opening the editor', () => {
  test('the VIN is sent trimmed and upper-cased; an invalid VIN never leaves the browser', async () => {
    await serve();
    const page = await openLauncher();
    const sent = await answerLogin(page, (route) => route.fulfill(envelope('editor_running')));
    await page.fill('#vin', `${VIN}1`);
    assert.equal(await page.inputValue('#vin'), VIN, 'an 18th character cannot be typed');
    const invalid = [
      'WVWZZZ1JZXW00000', // 16 characters
      'WVWZZZ1JZXI000001',
      'wvwzzz1jzxo000001',
      'WVWZZZ1JZXQ000001',
      'WVWZZZ1JZX-000001',
      '',
    ];
    for (const bad of invalid) {
      await page.fill('#vin', bad);
      await page.click('#submit');
      assert.equal(await page.evaluate(() => document.getElementById('vin').validity.valid), false, bad);
    }
    assert.equal(sent.length, 0);

    await page.fill('#vin', 'wvwzzz1jzxw000001');
    await page.click('#submit');
    await page.waitForFunction(() => document.getElementById('status').textContent !== '');
    assert.equal(sent.length, 1);
    assert.equal(sent[0].body, '{"vin":"WVWZZZ1JZXW000001"}');
    assert.equal(sent[0].headers['content-type'], 'application/json');
    assert.equal(sent[0].headers['x-session-token'], launcher.token);
  });


  test('each failure is shown after the prefix and the page is usable again', async () => {
    await serve();
    const page = await openLauncher();
    const refusal = await refusalMessage(page);
    const cases = [
      { name: 'editor running', answer: (r) => r.fulfill(envelope('editor_running')), want: T.prefix + T.editorRunning },
      { name: 'service stopped', answer: (r) => r.fulfill(envelope('service_stopped')), want: T.prefix + T.serviceStopped },
      { name: 'compatibility code', answer: (r) => r.fulfill(envelope('incompatible_protocol')), want: T.prefix + T.protocol },
      { name: 'a sentence', answer: (r) => r.fulfill(envelope('VIN must contain 17 Latin letters and digits, excluding I, O and Q')), want: T.prefix + 'VIN must contain 17 Latin letters and digits, excluding I, O and Q' },
      { name: 'no text', answer: (r) => r.fulfill(envelope('')), want: T.prefix + T.noText },
      { name: 'an error that is not a text', answer: (r) => r.fulfill(envelope(42)), want: T.prefix + T.noText },
      { name: 'markup', answer: (r) => r.fulfill(envelope('<img src=x onerror=alert(1)>')), want: `${T.prefix}<img src=x onerror=alert(1)>` },
      { name: 'guard refusal', answer: (r) => r.fulfill({ status: 403, contentType: 'text/plain; charset=utf-8', body: 'invalid session\n' }), want: T.prefix + refusal },
      { name: 'no answer', answer: (r) => r.abort('connectionrefused'), want: `${T.prefix}Failed to fetch` },
    ];
    await page.fill('#vin', VIN);
    for (const c of cases) {
      await page.unroute('**/api/login');
      // The previous row's text is still there: the page clears it as the request leaves.
      let shownMeanwhile;
      await answerLogin(page, async (route) => {
        shownMeanwhile = await page.textContent('#status');
        await c.answer(route);
      });
      await page.click('#submit');
      await page.waitForFunction(() => !document.getElementById('vin').disabled);
      // A refused token is checked again; that check's end changes what the paragraph says.
      await checked(page);
      assert.equal(shownMeanwhile, '', c.name);
      const v = await view(page);
      if (typeof c.want === 'string') assert.equal(v.status, c.want, c.name);
      else assert.match(v.status, c.want, c.name);
      assert.deepEqual(v.submit, { text: T.open, disabled: false }, c.name);
      assert.equal(v.vin.disabled, false, c.name);
      assert.equal(await page.locator('#status img').count(), 0, c.name);
    }
  });

  test('busy while the launcher prepares the editor, then the tab moves to the editor', async () => {
    await serve();
    const page = await openLauncher();
    const editorURL = 'http://127.0.0.1:9/#' + 'e'.repeat(43);
    await page.route('http://127.0.0.1:9/**', (route) =>
      route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>editor</title>' }),
    );
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const checks = [];
    page.on('request', (r) => r.url().endsWith('/api/version') && checks.push(r));
    const sent = await answerLogin(page, async (route) => {
      await held;
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ url: editorURL }) });
    });
    await page.fill('#vin', VIN);
    const entries = await page.evaluate(() => history.length);
    // The waiting label neither widens the button nor squeezes the field, at either width.
    const widths = () =>
      page.evaluate(() =>
        ['vin', 'submit'].map((id) => document.getElementById(id).getBoundingClientRect().width),
      );
    const ready = [await widths()];
    await page.setViewportSize(NARROW);
    ready.push(await widths());
    await page.setViewportSize(WIDE);
    await page.click('#submit');
    const v = await view(page);
    assert.equal(v.submit.disabled, true);
    assert.match(v.submit.text, /…$/);
    assert.notEqual(v.submit.text, T.open);
    assert.equal(v.vin.disabled, true);
    assert.equal(v.stop.disabled, true);
    assert.equal(v.check.disabled, true);
    // A second press and a re-check are ignored while busy.
    await page.evaluate(() => document.getElementById('form').requestSubmit());
    await page.evaluate(() => document.getElementById('version-check').click());
    const busy = [await widths()];
    await shoot(page, 'busy-wide');
    await page.setViewportSize(NARROW);
    busy.push(await widths());
    await shoot(page, 'busy-narrow');
    await page.setViewportSize(WIDE);
    assert.deepEqual(busy, ready);

    release();
    await page.waitForURL(editorURL);
    assert.equal(await page.title(), 'editor');
    // The editor's page took the launcher page's place in the history.
    assert.equal(await page.evaluate(() => history.length), entries);
    assert.equal(sent.length, 1);
    assert.equal(checks.length, 0);
  });
});

// The fake editor prints this address; the browser is given a page for it.
const FAKE_EDITOR = 'http://127.0.0.1:9/#AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA';

describe('opening the editor for real', () => {
  let fake;
  beforeEach(async () => {
    fake = mkdtempSync(join(tmpdir(), 'vk7r-fake-editor-'));
    await replaceLauncher({ program: fakeEditorLauncher, env: { VK7R_FAKE_DIR: fake } });
  });
  afterEach(() => {
    // An editor still open ends with the launcher; its status file lets it go first.
    writeFileSync(join(fake, 'exit'), '1');
    rmSync(fake, { recursive: true, force: true });
  });

  async function editorPage(page) {
    await page.route('http://127.0.0.1:9/**', (route) =>
      route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>editor</title>' }),
    );
  }

  test('the tab moves to the editor; another tab is refused while it runs; a clean exit stops all', async () => {
    await serve();
    const page = await openLauncher();
    await editorPage(page);
    await page.fill('#vin', 'wvwzzz1jzxw000001');
    await page.click('#submit');
    await page.waitForURL(FAKE_EDITOR);
    assert.equal(await page.title(), 'editor');
    const env = readFileSync(join(fake, 'env'), 'utf8');
    assert.match(env, /^VK7R_CONFIG_SESSION=\{"vin":"WVWZZZ1JZXW000001"\}$/m);

    const other = await openLauncher();
    await other.fill('#vin', VIN);
    await other.click('#submit');
    await other.waitForFunction(() => document.getElementById('status').textContent !== '');
    assert.equal((await view(other)).status, T.prefix + T.editorRunning);
    other.once('dialog', (d) => d.accept());
    await other.click('#shutdown');
    await other.waitForFunction((t) => document.getElementById('status').textContent === t, T.editorRunning);
    assert.equal((await view(other)).stop.disabled, false);

    writeFileSync(join(fake, 'exit'), '0');
    assert.equal(await launcher.exited, 0);
    await other.click('#version-check');
    await checked(other);
    assert.equal((await view(other)).message, `Версия ${version} · Сервер ${version} · ${T.unavailable}`);
  });

  test('an editor that fails to start: the launcher\'s own code after the prefix', async () => {
    await serve();
    writeFileSync(join(fake, 'mode'), 'early');
    const page = await openLauncher();
    await page.fill('#vin', VIN);
    await page.click('#submit');
    await page.waitForFunction(() => document.getElementById('status').textContent !== '');
    assert.equal((await view(page)).status, `${T.prefix}editor_start_failed`);
    assert.equal((await view(page)).submit.disabled, false);
  });
});

describe('stopping the launcher', () => {
  test('declined, refused while the editor runs, then confirmed', async () => {
    await serve();
    const page = await openLauncher();
    const stops = [];
    page.on('request', (r) => r.url().endsWith('/api/shutdown') && stops.push(r));

    page.once('dialog', (d) => {
      assert.equal(d.message(), 'Остановить локальную службу?');
      d.dismiss();
    });
    await page.click('#shutdown');
    assert.equal(stops.length, 0);
    assert.equal((await view(page)).stop.disabled, false);
    const stored = () => page.evaluate(() => sessionStorage.getItem('vk7r-launcher'));

    await page.route(
      '**/api/shutdown',
      (route) => route.fulfill(envelope('editor_running', { stopped: false })),
      { times: 1 },
    );
    page.once('dialog', (d) => d.accept());
    await page.click('#shutdown');
    await page.waitForFunction(() => document.getElementById('status').textContent !== '');
    let v = await view(page);
    assert.equal(v.status, T.editorRunning);
    assert.equal(v.stop.disabled, false);
    assert.equal(v.submit.disabled, false);
    assert.equal(await stored(), launcher.token, 'a refused stop keeps the token');

    // The real stop, held for a moment so that the busy page can be seen.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route('**/api/shutdown', async (route) => {
      await held;
      await route.continue();
    });
    page.once('dialog', (d) => d.accept());
    await page.click('#shutdown');
    v = await view(page);
    assert.equal(v.submit.disabled, true);
    assert.match(v.submit.text, /…$/);
    assert.equal(v.stop.disabled, true);
    release();
    await page.waitForFunction((t) => document.getElementById('status').textContent === t, T.stopped);
    v = await view(page);
    const disabled = [v.submit.disabled, v.stop.disabled, v.check.disabled, v.vin.disabled];
    assert.deepEqual(disabled, [true, true, true, true]);
    assert.equal(await stored(), null);
    assert.equal(await launcher.exited, 0);
    assert.equal(launcher.stderr, '');
  });
  test('each stop failure is shown as it is, without the open prefix or its fallback', async () => {
    await serve();
    const page = await openLauncher();
    const cases = [
      { name: 'a code of the table', answer: (r) => r.fulfill(envelope('service_stopped', { stopped: false })), want: T.serviceStopped },
      { name: 'a sentence', answer: (r) => r.fulfill(envelope('stop failed', { stopped: false })), want: 'stop failed' },
      { name: 'no text', answer: (r) => r.fulfill(envelope('', { stopped: false })), want: '' },
      { name: 'no answer', answer: (r) => r.abort('connectionrefused'), want: 'Failed to fetch' },
    ];
    let answer;
    await page.route('**/api/shutdown', (route) => answer(route));
    page.on('dialog', (d) => d.accept());
    for (const c of cases) {
      answer = c.answer;
      await page.evaluate(() => (document.getElementById('status').textContent = 'before'));
      await page.click('#shutdown');
      await page.waitForFunction(() => !document.getElementById('shutdown').disabled);
      const v = await view(page);
      assert.equal(v.status, c.want, c.name);
      assert.deepEqual([v.submit.disabled, v.vin.disabled], [false, false], c.name);
    }
    assert.equal(await page.evaluate(() => sessionStorage.getItem('vk7r-launcher')), launcher.token);
  });
});

// The bundled editor's own page in Chromium: the program started as the launcher starts it,
// its page in the launcher's look, and its button ending it with status 0.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import {
  NARROW,
  Program,
  WIDE,
  editorProgram,
  launchBrowser,
  openTab,
  screenshotDir,
  startConfigServer,
  startLauncher,
  wrongLanguage,
} from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const sessionShown = (page, vin) =>
  page.waitForFunction((v) => document.getElementById('vin').textContent === v, vin);

async function startEditor() {
  const editor = new Program(editorProgram, ['--backups', '/srv/backups <b>'], {
    VK7R_CONFIG_SESSION: '{"vin":"1HGBH41JXMN109186"}',
    VK7R_CONFIG_LAUNCHER_VERSION: '0.2.4',
  });
  editor.url = await editor.firstLine();
  assert.match(editor.url, /^http:\/\/127\.0\.0\.1:\d+\/#[\w-]{43}$/, editor.stderr);
  return editor;
}

test('the editor shows its session, keeps its token in the tab, and its button ends it', async () => {
  const editor = await startEditor();
  try {
    const page = await openTab(browser, { viewport: NARROW });
    await page.goto(editor.url);
    await page.waitForFunction(() => document.getElementById('vin').textContent !== '…');
    const view = await page.evaluate(() => ({
      vin: document.getElementById('vin').textContent,
      version: document.getElementById('launcher-version').textContent,
      backups: document.getElementById('backups').textContent,
      health: document.getElementById('app-health').dataset.state,
      address: location.href,
      stored: sessionStorage.getItem('vk7r-editor'),
      marks: document.querySelectorAll('b').length,
      labels: [...document.querySelectorAll('.session dt')].map((dt) => dt.textContent),
    }));
    assert.deepEqual(view, {
      vin: '1HGBH41JXMN109186',
      version: '0.2.4',
      backups: '/srv/backups <b>',
      health: 'demo',
      address: editor.url.slice(0, editor.url.indexOf('#')),
      stored: editor.url.slice(editor.url.indexOf('#') + 1),
      marks: 0,
      // The launcher is the утилита here as on its own page.
      labels: ['VIN', 'Версия утилиты', 'Папка резервных копий'],
    });
    // The VIN and the folder are codes, in neither language.
    assert.deepEqual(await wrongLanguage(page, ['vin', 'backups']), []);

    // A refusal: the launcher's English words after the page's Russian ones.
    await page.route('**/api/session', (route) =>
      route.fulfill({
        status: 400,
        contentType: 'application/json',
        body: JSON.stringify({ error: 'invalid session', result: null }),
      }),
    );
    await page.reload();
    await page.waitForFunction(() => document.getElementById('status').textContent !== '');
    assert.equal(await page.textContent('#status'), 'Не удалось получить данные сеанса: invalid session');
    assert.deepEqual(await wrongLanguage(page, ['vin', 'backups']), []);
    await page.unroute('**/api/session');

    await page.reload(); // the token comes back from the tab's storage
    await sessionShown(page, '1HGBH41JXMN109186');

    // A refused quit names what did not end, and leaves the button for another try.
    await page.route(
      '**/api/quit',
      (route) =>
        route.fulfill({
          status: 400,
          contentType: 'application/json',
          body: JSON.stringify({ error: 'quit failed', result: null }),
        }),
      { times: 1 },
    );
    await page.click('#quit');
    await page.waitForFunction(() => !document.getElementById('quit').disabled);
    assert.equal(
      await page.textContent('#status'),
      'Не удалось завершить работу редактора: quit failed',
    );
    assert.deepEqual(await wrongLanguage(page, ['vin', 'backups']), []);

    await page.click('#quit');
    assert.equal(await editor.exited, 0);
    await page.waitForFunction(
      (t) => document.getElementById('status').textContent === t,
      'Редактор и утилита завершены. Эту вкладку можно закрыть.',
    );
    assert.deepEqual(page.problems, []);
  } finally {
    await editor.stop();
  }
});

test('the whole way: the launcher page opens the bundled editor, whose button ends both', async () => {
  const temp = mkdtempSync(join(tmpdir(), 'vk7r-browser-flow-'));
  const server = await startConfigServer();
  const launcher = await startLauncher({ env: { TMPDIR: temp } });
  try {
    const page = await openTab(browser);
    await page.goto(launcher.url);
    await page.waitForFunction(() => !document.getElementById('submit').disabled);
    await page.fill('#vin', '1hgbh41jxmn109186');
    await page.click('#submit');
    await page.waitForURL((url) => url.origin !== launcher.origin);
    assert.match(page.url(), /^http:\/\/127\.0\.0\.1:\d+\/$/);
    await sessionShown(page, '1HGBH41JXMN109186');
    // What "Деморежим" in its identity block means here.
    assert.equal(
      await page.innerText('#demo'),
      'Деморежим: этот встроенный редактор только показывает данные сеанса и ничего не ' +
        'записывает в автомобиль.',
    );
    mkdirSync(screenshotDir, { recursive: true });
    await page.screenshot({ path: join(screenshotDir, 'editor-wide.png') });
    await page.setViewportSize(NARROW);
    await page.screenshot({ path: join(screenshotDir, 'editor-narrow.png') });
    await page.setViewportSize(WIDE);
    assert.equal(readdirSync(temp).filter((n) => n.startsWith('vk7r-config-')).length, 1);

    await page.click('#quit');
    assert.equal(await launcher.exited, 0);
    assert.deepEqual(readdirSync(temp), []);
    assert.equal(launcher.stderr, '');
    assert.deepEqual(page.problems, []);
  } finally {
    await launcher.stop();
    await server.stop();
    rmSync(temp, { recursive: true, force: true });
  }
});

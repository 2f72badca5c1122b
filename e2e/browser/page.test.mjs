// The launcher page in a real browser: the real launcher against the stand-in configuration
// server, and, for opening the editor, the launcher with a fake editor built in. Outcomes the
// real programs cannot be brought to give on demand are answered by request interception.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import {
  NARROW,
  WIDE,
  accessibleDescription,
  basePolicy,
  fakeEditorLauncher,
  launchBrowser,
  openTab,
  screenshotDir,
  startConfigServer,
  startLauncher,
  wrongLanguage,
} from './harness.mjs';

const T = {
  open: 'Открыть редактор',
  stop: 'Завершить утилиту',
  stopped: 'Локальная служба остановлена. Можно закрыть вкладку.',
  prefix: 'Не удалось открыть редактор. ',
  noText: 'Проверьте подключение к серверу.',
  editorRunning:
    'Редактор уже открыт. Используйте кнопку «Отключиться и завершить» в редакторе.',
  serviceStopped: 'Служба остановлена. Запустите приложение заново.',
  checking: 'Проверка версии…',
  check: 'Проверить обновления',
  unavailable:
    'Не удалось проверить совместимость. Сервер недоступен или ещё не поддерживает проверку версий.',
  protocol:
    'Версии протокола клиента и сервера несовместимы. Обновите приложение или обратитесь к администратору.',
  clientUpdate: 'Обновите приложение: эта версия больше не поддерживается сервером.',
  serverUpdate: 'Серверу требуется обновление для работы с этим редактором.',
  invalid: 'Сервер вернул некорректные сведения о совместимости.',
  noToken: 'Откройте полный адрес, который напечатан в окне консоли.',
};
const DOWNLOAD = 'https://vk7r.example/downloads/vk7r-config';
const VIN = 'WVWZZZ1JZXW000001';

let browser;
let launcher;
let server;
let tabs;

before(async () => {
  browser = await launchBrowser();
  mkdirSync(screenshotDir, { recursive: true });
});
after(() => browser?.close());

beforeEach(async () => {
  tabs = [];
  launcher = await startLauncher();
});

afterEach(async (t) => {
  const problems = tabs.flatMap((tab) => tab.problems);
  for (const tab of tabs) await tab.context().close();
  await server?.stop();
  server = undefined;
  const status = await launcher.stop();
  assert.deepEqual(problems, [], `browser problems in ${t.name}`);
  assert.equal(status, 0, launcher.stderr);
});

async function tab(options) {
  const page = await openTab(browser, options);
  tabs.push(page);
  return page;
}

// Opens the printed address and waits for the first version check to finish.
async function openLauncher(options) {
  const page = await tab(options);
  await page.goto(launcher.url);
  await checked(page);
  return page;
}

// The check button's label ends in an ellipsis exactly while a check is under way.
const checked = (page) =>
  page.waitForFunction(() => !document.getElementById('version-check').textContent.endsWith('…'));

async function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const link = $('version-download');
    return {
      health: $('app-health').dataset.state,
      healthLabel: $('app-health-label').textContent,
      message: $('version-message').textContent,
      error: $('version-status').classList.contains('version-error'),
      check: { text: $('version-check').textContent, disabled: $('version-check').disabled },
      link: link.hidden ? null : { href: link.href, target: link.target, rel: link.rel },
      submit: { text: $('submit').textContent, disabled: $('submit').disabled },
      stop: { text: $('shutdown').textContent, disabled: $('shutdown').disabled },
      vin: { disabled: $('vin').disabled },
      status: $('status').textContent,
    };
  });
}

async function shoot(page, name) {
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}

// Answers "/api/login" like the launcher would; records what the page sent.
async function answerLogin(page, answer) {
  const sent = [];
  await page.route('**/api/login', async (route) => {
    sent.push({ body: route.request().postData(), headers: route.request().headers() });
    await answer(route);
  });
  return sent;
}

const envelope = (error, result = { url: '' }) => ({
  status: 400,
  contentType: 'application/json',
  body: JSON.stringify({ error, result }),
});

describe('version status', () => {
  test('ready: token kept in the tab, address cleaned, reload works, a second tab is blocked', async () => {
    server = await startConfigServer();
    const page = await tab();
    await page.goto(`${launcher.origin}/icons/`);
    const entries = await page.evaluate(() => history.length);
    await page.goto(launcher.url);
    await checked(page);
    assert.deepEqual(await view(page), {
      health: 'ok',
      healthLabel: 'Сервер совместим',
      message: 'Версия 0.2.4 · Сервер 0.2.4 · Версии совместимы',
      error: false,
      check: { text: T.check, disabled: false },
      link: null,
      submit: { text: T.open, disabled: false },
      stop: { text: T.stop, disabled: false },
      vin: { disabled: false },
      status: '',
    });
    assert.equal(page.url(), `${launcher.origin}/`);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('vk7r-launcher')), launcher.token);
    // The address with the token was replaced, not followed by a second entry.
    assert.equal(await page.evaluate(() => history.length), entries + 1);
    // The history entry was rewritten too: coming back to it finds the bare address.
    await page.goto('about:blank');
    await page.goBack();
    assert.equal(page.url(), `${launcher.origin}/`);
    await checked(page);
    assert.equal(await page.title(), 'vK7R Config · VIN');
    // The way out when the editor's tab has been closed.
    assert.match(await page.textContent('#note'), /Ctrl\+C в окне консоли завершает и утилиту, и редактор/);
    await page.fill('#vin', VIN);
    await shoot(page, 'ready-wide');
    await page.setViewportSize(NARROW);
    await shoot(page, 'ready-narrow');

    await page.reload();
    await checked(page);
    assert.equal((await view(page)).health, 'ok');

    const second = await tab({ context: page.context() });
    await second.goto(`${launcher.origin}/`);
    await checked(second);
    const blocked = await view(second);
    assert.equal(blocked.message, `Версия 0.2.4 · ${T.unavailable}`);
    assert.equal(blocked.health, 'error');
    assert.equal(blocked.submit.disabled, true);
    assert.equal(blocked.status, T.noToken);
  });

  test('a tab without the token keeps saying where it is; the printed address pasted in takes it', async () => {
    server = await startConfigServer();
    const page = await tab();
    await page.goto(`${launcher.origin}/`);
    await checked(page);
    assert.equal((await view(page)).status, T.noToken);

    // The guard refuses the stop in plain text; the page does not show the parser's complaint.
    const refused = page.waitForResponse('**/api/shutdown');
    page.once('dialog', (d) => d.accept());
    await page.click('#shutdown');
    assert.equal((await refused).status(), 403);
    await page.waitForFunction(() => !document.getElementById('shutdown').disabled);
    assert.equal((await view(page)).status, T.noToken);

    // Only the fragment changes: the same document takes the token, as at start.
    await page.evaluate(() => (window.sameDocument = true));
    await page.goto(launcher.url);
    await page.waitForFunction(() => document.getElementById('app-health').dataset.state === 'ok');
    const v = await view(page);
    assert.equal(v.message, 'Версия 0.2.4 · Сервер 0.2.4 · Версии совместимы');
    assert.equal(v.submit.disabled, false);
    assert.equal(v.status, '');
    assert.equal(await page.evaluate(() => window.sameDocument), true);
    assert.equal(page.url(), `${launcher.origin}/`);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('vk7r-launcher')), launcher.token);
    // The pasted address made a history entry of its own, rewritten like the first.
    await page.goBack();
    assert.equal(page.url(), `${launcher.origin}/`);
    assert.equal(await page.evaluate(() => window.sameDocument), true);

    // Pasted while the tokenless check is still under way: that check's refusal does not count.
    const second = await tab();
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await second.route('**/api/version', async (route) => {
      if (route.request().headers()['x-session-token'] === '') await held;
      await route.continue();
    });
    await second.goto(`${launcher.origin}/`);
    await second.goto(launcher.url);
    release();
    await second.waitForFunction(() => document.getElementById('app-health').dataset.state === 'ok');
    assert.equal((await view(second)).status, '');
  });

  test('first check, then a re-check that keeps the previous status until it fails', async () => {
    server = await startConfigServer({ policy: { ...basePolicy, latest_launcher: '0.3.0' } });
    const page = await tab();
    // Each check is held until the page has been read while it is under way.
    let hold;
    const holdChecks = () => {
      let release;
      hold = new Promise((resolve) => (release = resolve));
      return release;
    };
    let release = holdChecks();
    await page.route('**/api/version', async (route) => {
      await hold;
      await route.continue();
    });
    await page.goto(launcher.url);
    await page.fill('#vin', VIN);
    assert.deepEqual(await view(page), {
      health: 'pending',
      healthLabel: 'Проверка сервера',
      message: `Версия 0.2.4 · ${T.checking}`,
      error: false,
      check: { text: T.checking, disabled: true },
      link: null,
      submit: { text: T.open, disabled: true },
      stop: { text: T.stop, disabled: false },
      vin: { disabled: false },
      status: '',
    });
    // Assistive technology says why the open button is unavailable.
    assert.equal(await accessibleDescription(page, '#submit'), `Версия 0.2.4 · ${T.checking}`);
    release();
    await checked(page);
    const updated = 'Версия 0.2.4 · Сервер 0.2.4 · Доступна 0.3.0';
    let v = await view(page);
    assert.equal(v.message, `${updated} · Доступно обновление приложения.`);
    assert.deepEqual(v.link, { href: DOWNLOAD, target: '_blank', rel: 'noopener noreferrer' });
    assert.equal(v.health, 'ok');
    assert.equal(v.submit.disabled, false);

    release = holdChecks();
    await page.click('#version-check');
    v = await view(page);
    assert.equal(v.health, 'pending');
    assert.deepEqual(v.check, { text: T.checking, disabled: true });
    assert.equal(v.message, `${updated} · Доступно обновление приложения.`);
    assert.equal(v.submit.disabled, false, 'the open button keeps the previous check');
    release();
    await checked(page);

    // The launcher no longer answers: the check itself fails.
    assert.equal(await launcher.stop(), 0);
    await page.click('#version-check');
    await checked(page);
    v = await view(page);
    assert.equal(v.message, `${updated} · ${T.unavailable}`);
    assert.equal(v.health, 'error');
    assert.equal(v.error, true);
    assert.equal(v.submit.disabled, true);
    assert.equal(v.link?.href, DOWNLOAD, 'the update reported before is still offered');
  });

  test('blocked by the server: message, link only where an update helps', async () => {
    const cases = [
      { name: 'protocol', policy: { ...basePolicy, api_protocol: 2 }, message: `Версия 0.2.4 · Сервер 0.2.4 · ${T.protocol}`, link: true },
      { name: 'too old', policy: { ...basePolicy, min_launcher: '0.3.0', latest_launcher: '0.3.0' }, message: `Версия 0.2.4 · Сервер 0.2.4 · Доступна 0.3.0 · ${T.clientUpdate}`, link: true },
      { name: 'no capability', policy: { ...basePolicy, features: ['CONFIG-AUDIT-V1'] }, message: `Версия 0.2.4 · Сервер 0.2.4 · ${T.serverUpdate}`, link: false },
      { name: 'not a policy', policy: '[1,2]', message: `Версия 0.2.4 · ${T.invalid}`, link: false },
      { name: 'no server', policy: null, message: `Версия 0.2.4 · ${T.unavailable}`, link: false },
    ];
    const page = await openLauncher();
    await page.fill('#vin', VIN);
    for (const c of cases) {
      if (c.policy !== null) server = await startConfigServer({ policy: c.policy });
      await page.click('#version-check');
      await checked(page);
      const v = await view(page);
      assert.equal(v.message, c.message, c.name);
      assert.deepEqual([v.health, v.healthLabel], ['error', 'Проверка не пройдена'], c.name);
      assert.equal(v.error, true, c.name);
      assert.equal(v.submit.disabled, true, c.name);
      assert.equal(v.check.disabled, false, c.name);
      assert.equal(v.link?.href ?? null, c.link ? DOWNLOAD : null, c.name);
      assert.equal(await accessibleDescription(page, '#submit'), c.message, c.name);
      if (c.name === 'protocol') {
        await shoot(page, 'blocked-wide');
        await page.setViewportSize(NARROW);
        await shoot(page, 'blocked-narrow');
        await page.setViewportSize(WIDE);
      }
      await server?.stop();
      server = undefined;
    }
  });

  test('answers the real launcher never gives, and texts shown as text', async () => {
    const compatible = {
      current: '0.2.4',
      latest: '0.2.4',
      server: '0.2.4',
      compatible: true,
      update_available: false,
      download_url: DOWNLOAD,
    };
    const update = { ...compatible, latest: '0.3.0', update_available: true };
    const cases = [
      { name: 'demo', answer: { current: '0.2.4', compatible: true, update_available: false, download_url: '' }, message: 'Версия 0.2.4 · Демо: сервер не проверяется', health: ['demo', 'Деморежим'], open: true },
      { name: 'code without a message', answer: { ...compatible, compatible: false, error: 'new_code' }, message: `Версия 0.2.4 · Сервер 0.2.4 · ${T.check}`, health: ['error', 'Проверка не пройдена'] },
      { name: 'http download', answer: { ...update, download_url: 'http://vk7r.example/dl' }, link: null, open: true },
      { name: 'download with credentials', answer: { ...update, download_url: 'https://user:pw@vk7r.example/dl' }, link: null, open: true },
      { name: 'download with a user name', answer: { ...update, download_url: 'https://user@vk7r.example/dl' }, link: null, open: true },
      { name: 'relative download', answer: { ...update, download_url: '/dl' }, link: null, open: true },
      { name: 'script download', answer: { ...update, download_url: 'javascript:alert(1)' }, link: null, open: true },
      { name: 'normalised download', answer: { ...update, download_url: 'HTTPS://VK7R.example/a b' }, link: 'https://vk7r.example/a%20b', open: true },
      { name: 'no update, no link', answer: compatible, link: null, open: true },
      { name: 'too old, no update reported', answer: { ...compatible, compatible: false, error: 'client_update_required' }, link: DOWNLOAD },
      { name: 'server too old, no link', answer: { ...compatible, compatible: false, error: 'server_update_required' }, link: null },
      { name: 'failure status', status: 400, answer: { error: 'invalid server URL', result: null }, message: `Версия 0.2.4 · ${T.unavailable}` },
      { name: 'not JSON', raw: 'invalid session\n', message: `Версия 0.2.4 · ${T.unavailable}` },
      { name: 'markup from the server', answer: { ...update, server: '<img src=x>', latest: '<b>1</b>' }, message: 'Версия 0.2.4 · Сервер <img src=x> · Доступна <b>1</b> · Доступно обновление приложения.', open: true },
    ];
    const page = await tab();
    let answer;
    await page.route('**/api/version', (route) =>
      route.fulfill(answer.raw !== undefined
        ? { status: 403, contentType: 'text/plain; charset=utf-8', body: answer.raw }
        : {
            status: answer.status ?? 200,
            contentType: 'application/json',
            body: JSON.stringify(answer.answer),
          }),
    );
    for (const c of cases) {
      answer = c;
      // A fresh page each time: a failed check would otherwise keep the previous answer.
      if (page.url().startsWith('http')) await page.reload();
      else await page.goto(launcher.url);
      await checked(page);
      const v = await view(page);
      if (c.message) assert.equal(v.message, c.message, c.name);
      if (c.health) assert.deepEqual([v.health, v.healthLabel], c.health, c.name);
      if ('link' in c) assert.equal(v.link?.href ?? null, c.link, c.name);
      assert.equal(v.submit.disabled, !c.open, c.name);
      assert.equal(await page.locator('#version-status img, #version-status b').count(), 0, c.name);
    }
  });
});

describe('opening the editor', () => {
  test('the VIN is sent trimmed and upper-cased; an invalid VIN never leaves the browser', async () => {
    server = await startConfigServer();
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

  test('the VIN field: focus, title, and what typing, pasting and dropping leave in it and send', async () => {
    server = await startConfigServer();
    const page = await tab();
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], {
      origin: launcher.origin,
    });
    await page.goto(launcher.url);
    await checked(page);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'vin');
    assert.equal(
      await page.getAttribute('#vin', 'title'),
      '17 знаков: латинские буквы (английская раскладка) и цифры, без I, O и Q',
    );

    const sent = await answerLogin(page, (route) => route.fulfill(envelope('editor_running')));
    const ways = {
      type: (text) => page.keyboard.type(text),
      paste: async (text) => {
        await page.evaluate((t) => navigator.clipboard.writeText(t), text);
        await page.keyboard.press('Control+V');
      },
      // Dragged from a selected text of the page, as from another window; it lands where the
      // pointer lets go, in the middle of the field.
      drop: async (text) => {
        await page.evaluate((t) => {
          const source = document.createElement('span');
          source.id = 'drag-source';
          source.style.whiteSpace = 'pre';
          source.textContent = t;
          document.querySelector('main').append(source);
          getSelection().selectAllChildren(source);
        }, text);
        await page.dragAndDrop('#drag-source', '#vin');
        await page.evaluate(() => document.getElementById('drag-source').remove());
      },
      // Committed by an input method, whose composition the page leaves as it is.
      compose: async (text) => {
        const cdp = await page.context().newCDPSession(page);
        const end = text.length;
        await cdp.send('Input.imeSetComposition', { text, selectionStart: end, selectionEnd: end });
        await cdp.send('Input.insertText', { text });
        await cdp.detach();
      },
    };
    const H = '1HGBH41JXMN109186';
    const short = H.slice(0, 15);
    // Each row starts from the field's text `start`, all of it selected (or, with `atEnd`, the
    // cursor after it), and adds `text` one `way`. The field is then `value`, sent (as `sent`
    // where that differs) when valid.
    const cases = [
      { name: 'pasted with spaces around it', way: 'paste', text: ' 1hgbh41jxmn109186 ', value: H },
      { name: 'pasted with a tab and a line break', way: 'paste', text: '\t1HGBH41JXMN109186\r\n', value: H },
      { name: 'typed with spaces around it', way: 'type', text: ' 1hgbh41jxmn109186 ', value: H },
      { name: 'dropped with white space around it', way: 'drop', text: '\t 1hgbh41jxmn109186', value: H },
      { name: 'pasted over a whole VIN', start: VIN, way: 'paste', text: ' 1HGBH41JXMN109186  ', value: H },
      { name: 'typed on a Russian layout', way: 'type', text: '1НGВН41JХМN109186', value: H },
      { name: 'every Cyrillic twin typed', way: 'type', text: 'АВЕКМНРСТХ1234567', value: 'ABEKMHPCTX1234567' },
      { name: 'every Cyrillic twin pasted in lower case', way: 'paste', text: 'авекмнрстх7654321', value: 'ABEKMHPCTX7654321' },
      { name: 'Cyrillic twins dropped', way: 'drop', text: '1нgвн41jхмn109186', value: H },
      { name: 'the letters at the ends of the allowed ranges', way: 'type', text: 'ahjnprz0912345678', value: 'AHJNPRZ0912345678' },
      { name: 'a Cyrillic letter without a twin typed', way: 'type', text: '1HGBH41JXMN10918Д', value: '1HGBH41JXMN10918Д', invalid: true },
      { name: 'a Cyrillic letter without a twin pasted', way: 'paste', text: '1hgbh41jxmn1091у6', value: '1HGBH41JXMN1091У6', invalid: true },
      { name: '18 characters pasted', way: 'paste', text: '1HGBBH41JXMN109186', value: '', invalid: true },
      { name: '18 characters pasted over a whole VIN', start: VIN, way: 'paste', text: '1HGBBH41JXMN109186', value: VIN },
      { name: '18 characters dropped', way: 'drop', text: '1HGBBH41JXMN109186', value: '', invalid: true },
      { name: '18 characters with twins dropped onto a VIN', start: VIN, atEnd: true, way: 'drop', text: '1НGВВН41JХМN109186', value: VIN },
      { name: 'a paste that fits once cleaned', start: short, atEnd: true, way: 'paste', text: ' 86\n', value: H },
      { name: 'a paste one character too long', start: short, atEnd: true, way: 'paste', text: '86X', value: short, invalid: true },
      { name: 'a twin typed into a full field', start: VIN, atEnd: true, way: 'type', text: 'Х', value: VIN },
      { name: 'lower case from an input method', way: 'compose', text: 'wvwzzz1jzxw000001', value: 'wvwzzz1jzxw000001', sent: VIN },
    ];
    for (const c of cases) {
      await page.fill('#vin', c.start ?? '');
      await page.keyboard.press(c.atEnd ? 'End' : 'Control+A');
      await ways[c.way](c.text);
      const field = await page.evaluate(() => {
        const input = document.getElementById('vin');
        return { value: input.value, valid: input.validity.valid };
      });
      assert.deepEqual(field, { value: c.value, valid: !c.invalid }, c.name);
      const before = sent.length;
      await page.click('#submit');
      if (!c.invalid) await page.waitForFunction(() => !document.getElementById('vin').disabled);
      const body = JSON.stringify({ vin: c.sent ?? c.value });
      assert.deepEqual(sent.slice(before).map((s) => s.body), c.invalid ? [] : [body], c.name);
    }
  });

  test('each failure is shown after the prefix and the page is usable again', async () => {
    server = await startConfigServer();
    const page = await openLauncher();
    const cases = [
      { name: 'editor running', answer: (r) => r.fulfill(envelope('editor_running')), want: T.prefix + T.editorRunning },
      { name: 'service stopped', answer: (r) => r.fulfill(envelope('service_stopped')), want: T.prefix + T.serviceStopped },
      { name: 'compatibility code', answer: (r) => r.fulfill(envelope('incompatible_protocol')), want: T.prefix + T.protocol },
      { name: 'a sentence', answer: (r) => r.fulfill(envelope('VIN must contain 17 Latin letters and digits, excluding I, O and Q')), want: T.prefix + 'VIN must contain 17 Latin letters and digits, excluding I, O and Q' },
      { name: 'no text', answer: (r) => r.fulfill(envelope('')), want: T.prefix + T.noText },
      { name: 'markup', answer: (r) => r.fulfill(envelope('<img src=x onerror=alert(1)>')), want: `${T.prefix}<img src=x onerror=alert(1)>` },
      { name: 'guard refusal', answer: (r) => r.fulfill({ status: 403, contentType: 'text/plain; charset=utf-8', body: 'invalid session\n' }), want: /^Не удалось открыть редактор\. [\s\S]*not valid JSON/ },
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
    server = await startConfigServer();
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
    await shoot(page, 'busy-wide');
    await page.setViewportSize(NARROW);
    await shoot(page, 'busy-narrow');
    await page.setViewportSize(WIDE);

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
    assert.equal(await launcher.stop(), 0);
    launcher = await startLauncher({ program: fakeEditorLauncher, env: { VK7R_FAKE_DIR: fake } });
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
    server = await startConfigServer();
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
    assert.equal((await view(other)).message, `Версия 0.2.4 · Сервер 0.2.4 · ${T.unavailable}`);
  });

  test('an editor that fails to start: the launcher\'s own code after the prefix', async () => {
    server = await startConfigServer();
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
    server = await startConfigServer();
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
    server = await startConfigServer();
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

describe('accessibility', () => {
  const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

  // A control disabled under the focus drops it to the page body. Each row starts some of the
  // page's requests, holds their answers until the focus has fallen, then lets them go in the
  // order they came.
  test('the focus comes back when the page stops being busy', async () => {
    server = await startConfigServer();
    const page = await openLauncher();
    const held = [];
    const hold = (answer) => async (route) => {
      let release;
      const done = new Promise((resolve) => (release = resolve)).then(() => answer(route));
      held.push({ release, done });
      await done;
    };
    const releaseAll = async () => {
      while (held.length > 0) {
        const { release, done } = held.shift();
        release();
        await done;
      }
    };
    const compatible = { current: '0.2.4', server: '0.2.4', compatible: true, update_available: false, download_url: '' };
    const blocked = { ...compatible, compatible: false, error: 'incompatible_protocol' };
    let versionAnswer;
    const json = (body) => ({ contentType: 'application/json', body: JSON.stringify(body) });
    await page.route('**/api/version', hold((r) => r.fulfill(json(versionAnswer))));
    await answerLogin(page, hold((r) => r.fulfill(envelope('editor_running'))));
    await page.route('**/api/shutdown', hold((r) => r.fulfill(envelope('editor_running', { stopped: false }))));
    page.on('dialog', (d) => d.accept());
    // Started by the page's script, the check leaves the focus where it is.
    const scriptCheck = () => page.evaluate(() => document.getElementById('version-check').click());

    const cases = [
      { name: 'open by Enter in the VIN field', start: () => page.press('#vin', 'Enter'), focus: 'vin' },
      { name: 'open by the button', start: () => page.click('#submit'), focus: 'submit' },
      { name: 'stop refused', start: () => page.click('#shutdown'), focus: 'shutdown' },
      { name: 'check by the keyboard', start: () => page.press('#version-check', 'Enter'), focus: 'version-check' },
      {
        name: 'open failed after a check blocked the open button',
        version: blocked,
        requests: 2,
        start: async () => {
          await page.click('#version-check');
          await page.click('#submit');
        },
        focus: 'vin',
      },
      {
        name: 'a check blocks the open button that has the focus',
        version: blocked,
        start: async () => {
          await page.focus('#submit');
          await scriptCheck();
        },
        kept: true,
        focus: 'vin',
      },
    ];
    for (const c of cases) {
      if ((await view(page)).submit.disabled) {
        versionAnswer = compatible;
        await scriptCheck();
        await page.waitForFunction(() => document.getElementById('app-health').dataset.state === 'pending');
        while (held.length === 0) await new Promise((resolve) => setTimeout(resolve, 20));
        await releaseAll();
        await page.waitForFunction(() => !document.getElementById('submit').disabled);
      }
      versionAnswer = c.version ?? compatible;
      await page.fill('#vin', VIN);
      await c.start();
      if (!c.kept) await page.waitForFunction(() => document.activeElement === document.body);
      while (held.length < (c.requests ?? 1)) await new Promise((resolve) => setTimeout(resolve, 20));
      await releaseAll();
      await page
        .waitForFunction((id) => document.activeElement?.id === id, c.focus, { timeout: 2000 })
        .catch(() => {});
      assert.equal(await page.evaluate(() => document.activeElement?.id || 'the page body'), c.focus, c.name);
    }
  });

  test('English text is marked English and Russian text Russian, for the voice that reads it', async () => {
    server = await startConfigServer();
    const page = await openLauncher();
    assert.equal(await page.getAttribute('html', 'lang'), 'ru');
    assert.equal(await page.getAttribute('#vin-label', 'lang'), 'en');
    // The launcher's own sentence after the Russian prefix.
    const sentence = 'VIN must contain 17 Latin letters and digits, excluding I, O and Q';
    await answerLogin(page, (route) => route.fulfill(envelope(sentence)));
    await page.fill('#vin', VIN);
    await page.click('#submit');
    await page.waitForFunction(() => !document.getElementById('vin').disabled);
    assert.equal((await view(page)).status, T.prefix + sentence);
    assert.deepEqual(await wrongLanguage(page), []);
  });

  test('no serious or critical violation, ready and blocked', async () => {
    for (const policy of [basePolicy, { ...basePolicy, api_protocol: 2 }]) {
      server = await startConfigServer({ policy });
      // Injecting axe needs the content policy out of the way: a context of its own.
      const context = await browser.newContext({ bypassCSP: true, viewport: WIDE });
      try {
        const page = await context.newPage();
        await page.goto(launcher.url);
        await checked(page);
        await page.addScriptTag({ content: axeSource });
        const result = await page.evaluate(() => window.axe.run(document));
        const bad = result.violations
          .filter((v) => v.impact === 'serious' || v.impact === 'critical')
          .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
        assert.deepEqual(bad, []);
      } finally {
        await context.close();
      }
      await server.stop();
      server = undefined;
    }
  });
});

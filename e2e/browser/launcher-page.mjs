// What the launcher page's browser tests share: the page's texts, one launcher per test (and
// the stand-in configuration server when a test asks for it), tabs that are checked for
// browser problems when the test ends, and ways to read the page.
//
// A test file calls usePage() once at its top; `launcher` and `server` are the current test's.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, beforeEach } from 'node:test';

import {
  launchBrowser,
  openTab,
  screenshotDir,
  startConfigServer,
  startLauncher,
} from './harness.mjs';

export const T = {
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
export const DOWNLOAD = 'https://vk7r.example/downloads/vk7r-config';
export const VIN = 'WVWZZZ1JZXW000001';

export let browser;
export let launcher;
export let server;
let tabs;

export function usePage() {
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
    await stopServer();
    const status = await launcher.stop();
    assert.deepEqual(problems, [], `browser problems in ${t.name}`);
    assert.equal(status, 0, launcher.stderr);
  });
}

// The stand-in configuration server for the rest of the test (options as startConfigServer's).
export async function serve(options) {
  server = await startConfigServer(options);
  return server;
}

export async function stopServer() {
  await server?.stop();
  server = undefined;
}

// Ends this test's launcher and starts another in its place (options as startLauncher's).
export async function replaceLauncher(options) {
  assert.equal(await launcher.stop(), 0);
  launcher = await startLauncher(options);
}

export async function tab(options) {
  const page = await openTab(browser, options);
  tabs.push(page);
  return page;
}

// Opens the printed address and waits for the first version check to finish.
export async function openLauncher(options) {
  const page = await tab(options);
  await page.goto(launcher.url);
  await checked(page);
  return page;
}

// The check button's label ends in an ellipsis exactly while a check is under way.
export const checked = (page) =>
  page.waitForFunction(() => !document.getElementById('version-check').textContent.endsWith('…'));

export async function view(page) {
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

export async function shoot(page, name) {
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}

export { accessibleNode } from './harness.mjs';

// The browser's own message for the guard's plain-text refusal of a token, which the page
// shows where it would show the launcher's error.
export const refusalMessage = (page) =>
  page.evaluate(() => {
    try {
      JSON.parse('invalid session\n');
    } catch (err) {
      return err.message;
    }
  });

// Answers "/api/login" like the launcher would; records what the page sent.
export async function answerLogin(page, answer) {
  const sent = [];
  await page.route('**/api/login', async (route) => {
    sent.push({ body: route.request().postData(), headers: route.request().headers() });
    await answer(route);
  });
  return sent;
}

export const envelope = (error, result = { url: '' }) => ({
  status: 400,
  contentType: 'application/json',
  body: JSON.stringify({ error, result }),
});

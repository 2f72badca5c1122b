// The launcher page's version box and health indicator in a real browser, against the real
// launcher and the stand-in configuration server; answers the real programs cannot be brought
// to give are made by request interception.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { NARROW, WIDE, accessibleDescription, basePolicy, version, wrongLanguage } from './harness.mjs';
import {
  DOWNLOAD,
  T,
  VIN,
  checked,
  envelope,
  launcher,
  openLauncher,
  refusalMessage,
  serve,
  shoot,
  stopServer,
  tab,
  usePage,
  view,
} from './launcher-page.mjs';

usePage();

describe('version status', () => {
  test('ready: token kept in the tab, address cleaned, reload works, a second tab is blocked', async () => {
    await serve();
    const page = await tab();
    await page.goto(`${launcher.origin}/icons/`);
    const entries = await page.evaluate(() => history.length);
    await page.goto(launcher.url);
    await checked(page);
    assert.deepEqual(await view(page), {
      health: 'ok',
      healthLabel: 'Сервер совместим',
      message: `Версия ${version} · Сервер ${version} · Версии совместимы`,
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
    // A browser page has no console window of its own to call "this" one.
    assert.match(
      await page.textContent('#note'),
      /^Не закрывайте окно консоли и не завершайте утилиту, пока работаете в редакторе\. /,
    );
    await page.fill('#vin', VIN);
    await shoot(page, 'ready-wide');
    await page.setViewportSize(NARROW);
    await shoot(page, 'ready-narrow');

    await page.reload();
    await checked(page);
    assert.equal((await view(page)).health, 'ok');

    // An address with a query before the token is left as the bare path as well.
    const queried = await tab({ context: page.context() });
    const fragment = launcher.url.slice(launcher.url.indexOf('#'));
    await queried.goto(`${launcher.origin}/?from=bookmark${fragment}`);
    await checked(queried);
    assert.equal(queried.url(), `${launcher.origin}/`);

    const second = await tab({ context: page.context() });
    await second.goto(`${launcher.origin}/`);
    await checked(second);
    const blocked = await view(second);
    assert.equal(blocked.message, `Версия ${version} · ${T.unavailable}`);
    assert.equal(blocked.health, 'error');
    assert.equal(blocked.submit.disabled, true);
    assert.equal(blocked.status, T.noToken);
  });

  test('a tab without the token keeps saying where it is; the printed address pasted in takes it', async () => {
    await serve();
    const page = await tab();
    await page.goto(`${launcher.origin}/`);
    await checked(page);
    assert.equal((await view(page)).status, T.noToken);

    // The guard refuses the stop in plain text: the browser's message about it, then the way on.
    const refused = page.waitForResponse('**/api/shutdown');
    page.once('dialog', (d) => d.accept());
    await page.click('#shutdown');
    assert.equal((await refused).status(), 403);
    await page.waitForFunction(() => !document.getElementById('shutdown').disabled);
    await checked(page);
    assert.equal((await view(page)).status, `${await refusalMessage(page)} ${T.noToken}`);
    // A failure without a text leaves the way on alone.
    await page.route('**/api/shutdown', (route) => route.fulfill(envelope('', { stopped: false })), {
      times: 1,
    });
    page.once('dialog', (d) => d.accept());
    await page.click('#shutdown');
    await page.waitForFunction(() => !document.getElementById('shutdown').disabled);
    await checked(page);
    assert.equal((await view(page)).status, T.noToken);

    // Only the fragment changes: the same document takes the token, as at start.
    await page.evaluate(() => (window.sameDocument = true));
    await page.goto(launcher.url);
    await page.waitForFunction(() => document.getElementById('app-health').dataset.state === 'ok');
    const v = await view(page);
    assert.equal(v.message, `Версия ${version} · Сервер ${version} · Версии совместимы`);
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

  test('a token the launcher refuses is told as no token is, on a check, an open and a stop', async () => {
    await serve();
    const old = 'A'.repeat(43);
    // A bookmark that carries the token of an earlier run.
    const bookmarked = await tab();
    await bookmarked.goto(`${launcher.origin}/#${old}`);
    await checked(bookmarked);
    let v = await view(bookmarked);
    assert.equal(v.message, `Версия ${version} · ${T.unavailable}`);
    assert.equal(v.health, 'error');
    assert.equal(v.submit.disabled, true);
    assert.equal(v.status, T.noToken);
    await shoot(bookmarked, 'old-token-wide');
    await bookmarked.setViewportSize(NARROW);
    await shoot(bookmarked, 'old-token-narrow');

    // A tab that was ready when the launcher was started again: from then on each request
    // carries a token the launcher no longer takes.
    const refusal = await refusalMessage(bookmarked);
    const cases = [
      { name: 'check', act: (page) => page.click('#version-check'), want: T.noToken },
      { name: 'open', act: (page) => page.click('#submit'), want: `${T.prefix}${refusal} ${T.noToken}` },
      {
        name: 'stop',
        act: (page) => {
          page.once('dialog', (d) => d.accept());
          return page.click('#shutdown');
        },
        want: `${refusal} ${T.noToken}`,
      },
    ];
    for (const c of cases) {
      const page = await openLauncher();
      await page.fill('#vin', VIN);
      await page.route('**/api/**', (route) =>
        route.continue({ headers: { ...route.request().headers(), 'x-session-token': old } }),
      );
      await c.act(page);
      await page.waitForFunction(() => document.getElementById('app-health').dataset.state === 'error');
      await checked(page);
      v = await view(page);
      assert.equal(v.status, c.want, c.name);
      assert.equal(v.message, `Версия ${version} · Сервер ${version} · ${T.unavailable}`, c.name);
      assert.deepEqual([v.submit.disabled, v.stop.disabled, v.vin.disabled], [true, false, false], c.name);
      assert.deepEqual(await wrongLanguage(page), [], c.name);

      // The printed address pasted in: the tab takes the running launcher's token.
      await page.unroute('**/api/**');
      await page.goto(launcher.url);
      await page.waitForFunction(() => document.getElementById('app-health').dataset.state === 'ok');
      v = await view(page);
      assert.deepEqual([v.status, v.submit.disabled], ['', false], c.name);
    }
  });

  test('first check, then a re-check that keeps the previous status until it fails', async () => {
    await serve({ policy: { ...basePolicy, latest_launcher: '0.3.0' } });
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
      message: `Версия ${version} · ${T.checking}`,
      error: false,
      check: { text: T.checking, disabled: true },
      link: null,
      submit: { text: T.open, disabled: true },
      stop: { text: T.stop, disabled: false },
      vin: { disabled: false },
      status: '',
    });
    // Assistive technology says why the open button is unavailable.
    assert.equal(await accessibleDescription(page, '#submit'), `Версия ${version} · ${T.checking}`);
    release();
    await checked(page);
    const updated = `Версия ${version} · Сервер ${version} · Доступна 0.3.0`;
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
      { name: 'protocol', policy: { ...basePolicy, api_protocol: 2 }, message: `Версия ${version} · Сервер ${version} · ${T.protocol}`, link: true },
      { name: 'too old', policy: { ...basePolicy, min_launcher: '0.3.0', latest_launcher: '0.3.0' }, message: `Версия ${version} · Сервер ${version} · Доступна 0.3.0 · ${T.clientUpdate}`, link: true },
      { name: 'no capability', policy: { ...basePolicy, features: ['CONFIG-AUDIT-V1'] }, message: `Версия ${version} · Сервер ${version} · ${T.serverUpdate}`, link: false },
      { name: 'not a policy', policy: '[1,2]', message: `Версия ${version} · ${T.invalid}`, link: false },
      { name: 'no server', policy: null, message: `Версия ${version} · ${T.unavailable}`, link: false },
    ];
    const page = await openLauncher();
    await page.fill('#vin', VIN);
    for (const c of cases) {
      if (c.policy !== null) await serve({ policy: c.policy });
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
      await stopServer();
    }
  });

  test('answers the real launcher never gives, and texts shown as text', async () => {
    const compatible = {
      current: `${version}`,
      latest: `${version}`,
      server: `${version}`,
      compatible: true,
      update_available: false,
      download_url: DOWNLOAD,
    };
    const update = { ...compatible, latest: '0.3.0', update_available: true };
    const cases = [
      { name: 'demo', answer: { current: `${version}`, compatible: true, update_available: false, download_url: '' }, message: `Версия ${version} · Демо: сервер не проверяется`, health: ['demo', 'Деморежим'], open: true },
      { name: 'code without a message', answer: { ...compatible, compatible: false, error: 'new_code' }, message: `Версия ${version} · Сервер ${version} · ${T.check}`, health: ['error', 'Проверка не пройдена'] },
      { name: 'http download', answer: { ...update, download_url: 'http://vk7r.example/dl' }, link: null, open: true },
      { name: 'download with credentials', answer: { ...update, download_url: 'https://user:pw@vk7r.example/dl' }, link: null, open: true },
      { name: 'download with a user name', answer: { ...update, download_url: 'https://user@vk7r.example/dl' }, link: null, open: true },
      { name: 'relative download', answer: { ...update, download_url: '/dl' }, link: null, open: true },
      { name: 'script download', answer: { ...update, download_url: 'javascript:alert(1)' }, link: null, open: true },
      { name: 'normalised download', answer: { ...update, download_url: 'HTTPS://VK7R.example/a b' }, link: 'https://vk7r.example/a%20b', open: true },
      { name: 'no update, no link', answer: compatible, link: null, open: true },
      { name: 'too old, no update reported', answer: { ...compatible, compatible: false, error: 'client_update_required' }, link: DOWNLOAD },
      { name: 'server too old, no link', answer: { ...compatible, compatible: false, error: 'server_update_required' }, link: null },
      { name: 'failure status', status: 400, answer: { error: 'invalid server URL', result: null }, message: `Версия ${version} · ${T.unavailable}` },
      { name: 'not JSON', raw: 'invalid session\n', message: `Версия ${version} · ${T.unavailable}` },
      { name: 'JSON null', answer: null, message: `Версия ${version} · ${T.unavailable}` },
      { name: 'JSON text', answer: 'compatible', message: `Версия ${version} · ${T.unavailable}` },
      { name: 'markup from the server', answer: { ...update, server: '<img src=x>', latest: '<b>1</b>' }, message: `Версия ${version} · Сервер <img src=x> · Доступна <b>1</b> · Доступно обновление приложения.`, open: true },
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

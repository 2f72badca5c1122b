// The launcher page for the keyboard, the screen reader and axe, in a real browser.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { describe, test } from 'node:test';

import { WIDE, basePolicy, version, wrongLanguage } from './harness.mjs';
import {
  T,
  VIN,
  answerLogin,
  browser,
  checked,
  envelope,
  launcher,
  openLauncher,
  serve,
  stopServer,
  tab,
  usePage,
  view,
} from './launcher-page.mjs';

usePage();

describe('accessibility', () => {
  const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

  // A control disabled under the focus drops it to the page body. Each row starts some of the
  // page's requests, holds their answers until the focus has fallen, then lets them go in the
  // order they came.
  test('the focus comes back when the page stops being busy', async () => {
    await serve();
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
    const compatible = { current: version, server: version, compatible: true, update_available: false, download_url: '' };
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
      {
        name: 'focus the user moved to the download link while busy stays there',
        version: { ...compatible, latest: '0.3.0', update_available: true, download_url: 'https://vk7r.example/dl' },
        start: async () => {
          await scriptCheck();
          while (held.length === 0) await new Promise((resolve) => setTimeout(resolve, 20));
          await releaseAll();
          await page.waitForFunction(() => !document.getElementById('version-download').hidden);
          await page.click('#submit');
          await page.waitForFunction(() => document.activeElement === document.body);
          await page.focus('#version-download');
        },
        kept: true,
        focus: 'version-download',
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

  // A screen reader hears every write to a live region as news, even of the text it had.
  test('redraws write the live regions only where their text changes; each failure is told anew', async () => {
    await serve();
    const page = await openLauncher();
    await page.evaluate(() => {
      window.writes = {};
      for (const id of ['version-message', 'app-health-label', 'status', 'vin-message']) {
        window.writes[id] = 0;
        new MutationObserver((records) => (window.writes[id] += records.length)).observe(
          document.getElementById(id),
          { childList: true, characterData: true, subtree: true },
        );
      }
    });
    await page.route('**/api/shutdown', (route) => route.fulfill(envelope('editor_running', { stopped: false })));
    page.on('dialog', (d) => d.accept());
    for (let i = 0; i < 2; i++) {
      await page.click('#shutdown');
      await page.waitForFunction((t) => document.getElementById('status').textContent === t, T.editorRunning);
      await page.waitForFunction(() => !document.getElementById('shutdown').disabled);
    }
    const writes = await page.evaluate(() => window.writes);
    assert.deepEqual(writes, { 'version-message': 0, 'app-health-label': 0, status: 2, 'vin-message': 0 });
  });

  // What forced colours leave of each control, ready and then busy (a held open request).
  test('in forced colours the controls keep their outlines, the stop icon and the health dot', async () => {
    await serve();
    const page = await tab();
    await page.emulateMedia({ forcedColors: 'active' });
    await page.goto(launcher.url);
    await checked(page);
    const paint = () =>
      page.evaluate(() => {
        const style = (selector, pseudo) => getComputedStyle(document.querySelector(selector), pseudo);
        const card = style('.card');
        const submit = style('#submit');
        const stop = style('#shutdown');
        const icon = style('#shutdown', '::before');
        const dot = style('.app-health-dot');
        return {
          outlined: submit.borderTopStyle !== 'none' && parseFloat(submit.borderTopWidth) >= 1 &&
            submit.borderTopColor !== card.backgroundColor,
          open: [submit.color, submit.borderTopColor],
          icon: icon.backgroundColor !== stop.backgroundColor ? icon.backgroundColor : 'unseen',
          stop: stop.color,
          dot: dot.backgroundColor !== card.backgroundColor ? 'seen' : 'unseen',
        };
      });
    const ready = await paint();
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await answerLogin(page, async (route) => {
      await held;
      await route.fulfill(envelope('editor_running'));
    });
    await page.fill('#vin', VIN);
    await page.click('#submit');
    const busy = await paint();
    release();
    for (const [name, seen] of [['ready', ready], ['busy', busy]]) {
      assert.equal(seen.outlined, true, `${name}: the open button's outline`);
      assert.equal(seen.icon, seen.stop, `${name}: the stop icon in its button's text colour`);
      assert.equal(seen.dot, 'seen', `${name}: the health dot`);
    }
    assert.notEqual(busy.open[0], ready.open[0], 'the disabled open button by its text colour');
    assert.notEqual(busy.open[1], ready.open[1], 'the disabled open button by its outline colour');
    assert.notEqual(busy.stop, ready.stop, 'the disabled stop button by colour');
    await page.waitForFunction(() => !document.getElementById('vin').disabled);
  });

  test('English text is marked English and Russian text Russian, for the voice that reads it', async () => {
    await serve();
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
      await serve({ policy });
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
      await stopServer();
    }
  });
});

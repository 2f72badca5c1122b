// The launcher page's VIN field in a real browser: what typing, pasting, dropping and an input
// method leave in it, and what is sent.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  VIN,
  answerLogin,
  checked,
  envelope,
  launcher,
  serve,
  tab,
  usePage,
} from './launcher-page.mjs';

usePage();

describe('the VIN field', () => {

  test('the VIN field: focus, title, and what typing, pasting and dropping leave in it and send', async () => {
    await serve();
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
});

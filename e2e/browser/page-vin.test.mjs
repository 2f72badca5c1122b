// The launcher page's VIN field in a real browser: what typing, pasting, dropping and an input
// method leave in it, and what is sent.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  VIN,
  accessibleNode,
  answerLogin,
  checked,
  envelope,
  launcher,
  serve,
  tab,
  usePage,
} from './launcher-page.mjs';

usePage();

const H = '1HGBH41JXMN109186';

// The ways text reaches the field, each adding `text` where the field's selection is.
function inputWays(page) {
  return {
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
}

describe('the VIN field', () => {
  // A ready page whose clipboard the test may write and the page read.
  async function openField() {
    await serve();
    const page = await tab();
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], {
      origin: launcher.origin,
    });
    await page.goto(launcher.url);
    await checked(page);
    return page;
  }

  const fieldState = (page) =>
    page.evaluate(() => {
      const input = document.getElementById('vin');
      return {
        value: input.value,
        valid: input.validity.valid,
        message: document.getElementById('vin-message').textContent,
      };
    });

  test('focus, title, and what typing, pasting and dropping leave in it, say and send', async () => {
    const page = await openField();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'vin');
    assert.equal(
      await page.getAttribute('#vin', 'title'),
      '17 знаков: латинские буквы (английская раскладка) и цифры, без I, O и Q',
    );

    // The line that says why a paste did not go in is one a screen reader reads out.
    const line = await accessibleNode(page, '#vin-message');
    const live = line.properties.find((p) => p.name === 'live')?.value.value;
    assert.deepEqual([line.role.value, live], ['status', 'polite']);

    const sent = await answerLogin(page, (route) => route.fulfill(envelope('editor_running')));
    const ways = inputWays(page);
    const short = H.slice(0, 15);
    const tooLong = 'Текст не вставлен: в нём 18 знаков, а в VIN 17.';
    // Each row starts from the field's text `start`, all of it selected (or, with `atEnd`, the
    // cursor after it; with `select`, that range of it), and adds `text` one `way`. The field is
    // then `value`, sent (as `sent` where that differs) when valid, and the line under it says
    // `message` (nothing unless given).
    const cases = [
      { name: 'pasted with spaces around it', way: 'paste', text: ' 1hgbh41jxmn109186 ', value: H },
      { name: 'pasted with a tab and a line break', way: 'paste', text: '\t1HGBH41JXMN109186\r\n', value: H },
      { name: 'typed with spaces around it', way: 'type', text: ' 1hgbh41jxmn109186 ', value: H },
      { name: 'dropped with white space around it', way: 'drop', text: '\t 1hgbh41jxmn109186', value: H },
      { name: 'pasted in groups', way: 'paste', text: '1HGBH 41JXM N109186', value: H },
      { name: 'pasted with no-break and thin spaces', way: 'paste', text: '1HGBH\u00a041JXM\u2009N109186', value: H },
      { name: 'typed in groups', way: 'type', text: '1hgbh 41jxm n10 9186', value: H },
      { name: 'dropped across a line break', way: 'drop', text: '1HGBH41JX\nMN109186', value: H },
      { name: 'pasted with a zero-width space, a soft hyphen and a word joiner', way: 'paste', text: '1HGBH\u200b41JXM\u00adN10\u20609186', value: H },
      { name: 'pasted with a byte order mark and a directional mark', way: 'paste', text: '\ufeff1HGBH41JXMN109186\u200e', value: H },
      { name: 'typed with a zero-width joiner', way: 'type', text: '1HGBH41\u200dJXMN109186', value: H },
      { name: 'dropped with soft hyphens', way: 'drop', text: '1HGBH\u00ad41JXM\u00adN109186', value: H },
      { name: 'pasted over part of a full VIN', start: VIN, select: [3, 6], way: 'paste', text: ' abc ', value: 'WVWABC1JZXW000001' },
      { name: 'pasted over part of a full VIN, one too many', start: VIN, select: [3, 6], way: 'paste', text: 'abcd', value: VIN, message: 'Текст не вставлен: в нём 4 знака, а в поле свободно 3.' },
      { name: 'pasted over a whole VIN', start: VIN, way: 'paste', text: ' 1HGBH41JXMN109186  ', value: H },
      { name: 'typed on a Russian layout', way: 'type', text: '1НGВН41JХМN109186', value: H },
      { name: 'every Cyrillic twin typed', way: 'type', text: 'АВЕКМНРСТХ1234567', value: 'ABEKMHPCTX1234567' },
      { name: 'every Cyrillic twin pasted in lower case', way: 'paste', text: 'авекмнрстх7654321', value: 'ABEKMHPCTX7654321' },
      { name: 'Cyrillic twins dropped', way: 'drop', text: '1нgвн41jхмn109186', value: H },
      { name: 'the letters at the ends of the allowed ranges', way: 'type', text: 'ahjnprz0912345678', value: 'AHJNPRZ0912345678' },
      { name: 'a Cyrillic letter without a twin typed', way: 'type', text: '1HGBH41JXMN10918Д', value: '1HGBH41JXMN10918Д', invalid: true },
      { name: 'a Cyrillic letter without a twin pasted', way: 'paste', text: '1hgbh41jxmn1091у6', value: '1HGBH41JXMN1091У6', invalid: true },
      { name: '18 characters pasted', way: 'paste', text: '1HGBBH41JXMN109186', value: '', invalid: true, message: tooLong },
      { name: '18 characters pasted over a whole VIN', start: VIN, way: 'paste', text: '1HGBBH41JXMN109186', value: VIN, message: tooLong },
      { name: '18 characters dropped', way: 'drop', text: '1HGBBH41JXMN109186', value: '', invalid: true, message: tooLong },
      { name: '18 characters with twins dropped onto a VIN', start: VIN, atEnd: true, way: 'drop', text: '1НGВВН41JХМN109186', value: VIN, message: 'Текст не вставлен: в нём 18 знаков, а поле уже заполнено.' },
      { name: 'a VIN pasted with its label', way: 'paste', text: 'VIN: 1HGBH41JXMN109186', value: '', invalid: true, message: 'Текст не вставлен: в нём 21 знак, а в VIN 17. Знаки не из VIN: «I», «:».' },
      { name: 'a VIN pasted with dashes', way: 'paste', text: '1HGBH-41JXM-N109186', value: '', invalid: true, message: 'Текст не вставлен: в нём 19 знаков, а в VIN 17. Знаки не из VIN: «-».' },
      { name: 'a paste that fits once cleaned', start: short, atEnd: true, way: 'paste', text: ' 86\n', value: H },
      { name: 'a paste one character too long', start: short, atEnd: true, way: 'paste', text: '86X', value: short, invalid: true, message: 'Текст не вставлен: в нём 3 знака, а в поле свободно 2.' },
      { name: 'a twin typed into a full field', start: VIN, atEnd: true, way: 'type', text: 'Х', value: VIN },
      { name: 'lower case from an input method', way: 'compose', text: 'wvwzzz1jzxw000001', value: 'wvwzzz1jzxw000001', sent: VIN },
    ];
    for (const c of cases) {
      await page.fill('#vin', c.start ?? '');
      await page.keyboard.press(c.atEnd ? 'End' : 'Control+A');
      if (c.select) {
        await page.evaluate(([a, b]) => document.getElementById('vin').setSelectionRange(a, b), c.select);
      }
      await ways[c.way](c.text);
      assert.deepEqual(
        await fieldState(page),
        { value: c.value, valid: !c.invalid, message: c.message ?? '' },
        c.name,
      );
      const before = sent.length;
      await page.click('#submit');
      if (!c.invalid) await page.waitForFunction(() => !document.getElementById('vin').disabled);
      const body = JSON.stringify({ vin: c.sent ?? c.value });
      assert.deepEqual(sent.slice(before).map((s) => s.body), c.invalid ? [] : [body], c.name);
    }
  });

  // Each row starts from a field holding `start`, all of it selected, then takes `steps`:
  // a way of adding text, or a key, each followed by the field it must leave. The cleaned
  // insertion is an edit like any other: undone, redone, and held to the field's limit.
  test('undo and redo know the cleaned insertions, and the limit holds through them', async () => {
    const page = await openField();
    const ways = inputWays(page);
    const undo = ['press', 'Control+Z'];
    const redo = ['press', 'Control+Y'];
    const cases = [
      {
        name: 'typed with lower-case letters',
        steps: [[['type', '12345abc678'], '12345ABC678'], [undo, ''], [redo, '12345ABC678']],
      },
      {
        name: 'a spaced paste over a whole VIN',
        start: VIN,
        steps: [[['paste', ' 1hgbh41jxmn109186 '], H], [undo, VIN], [redo, H], [undo, VIN]],
      },
      {
        name: 'cleaned pastes one after another',
        steps: [
          [['paste', '1hgbh 41jxm'], '1HGBH41JXM'],
          [['paste', ' n109186\n'], H],
          // The browser takes the two as one run of typing.
          [undo, ''],
          [redo, H],
          [redo, H],
        ],
      },
      {
        name: 'a twin typed after a paste that filled the field',
        steps: [
          [['paste', H.toLowerCase()], H],
          [undo, ''],
          [['type', 'х'], 'X'],
          [redo, 'X'],
          [undo, ''],
          [redo, 'X'],
        ],
      },
      {
        name: 'a Russian-layout VIN typed over a pasted one',
        start: VIN,
        steps: [
          [['paste', H], H],
          [['press', 'Control+A'], H],
          [['type', 'WVWZZZ1JZХW000001'], VIN],
          [undo, H],
          [undo, VIN],
          [redo, H],
          [redo, VIN],
          [redo, VIN],
        ],
      },
    ];
    for (const c of cases) {
      // A fresh page each time: the field's history would otherwise join the rows.
      await page.reload();
      await checked(page);
      if (c.start) await page.fill('#vin', c.start);
      await page.keyboard.press('Control+A');
      for (const [[way, arg], want] of c.steps) {
        if (way === 'press') await page.keyboard.press(arg);
        else await ways[way](arg);
        assert.equal(await page.inputValue('#vin'), want, `${c.name}: ${way} ${arg}`);
      }
    }
  });
});

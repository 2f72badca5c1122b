// The launcher page: keeps the session token, shows the version status, opens the editor for
// a VIN and stops the launcher's local service.
import { compatibilityMessages, isSessionRefusal, mountVersion } from '/icons/version.mjs';

const STORAGE_KEY = 'vk7r-launcher';

const TEXT = {
  title: 'Вход в конфигурацию автомобиля',
  intro:
    'Введите VIN автомобиля. Прежде чем что-либо записать, редактор сверит этот VIN с самим автомобилем.',
  note:
    'Не закрывайте окно консоли и не завершайте утилиту, пока работаете в редакторе. ' +
    'Ctrl+C в окне консоли завершает и утилиту, и редактор.',
  noToken: 'Откройте полный адрес, который напечатан в окне консоли.',
  open: 'Открыть редактор',
  waiting: 'Готовим редактор…',
  stop: 'Завершить утилиту',
  confirmStop: 'Остановить локальную службу?',
  stopped: 'Локальная служба остановлена. Можно закрыть вкладку.',
  openFailed: 'Не удалось открыть редактор. ',
  noText: 'Проверьте подключение к серверу.',
};

const ERROR_TEXTS = new Map(
  Object.entries({
    editor_running:
      'Редактор уже открыт. Используйте кнопку «Отключиться и завершить» в редакторе.',
    service_stopped: 'Служба остановлена. Запустите приложение заново.',
    ...compatibilityMessages,
  }),
);

const el = (id) => document.getElementById(id);
const form = el('form');
const vin = el('vin');
const submit = el('submit');
const shutdown = el('shutdown');
const status = el('status');

// The token arrives once in the address fragment, which never reaches the server; it is kept
// for this tab only and taken out of the address bar and the history entry.
function takeToken() {
  const fragment = location.hash.slice(1);
  if (fragment !== '') {
    try {
      sessionStorage.setItem(STORAGE_KEY, fragment);
    } catch {
      // Without storage the token still serves this page until it is reloaded.
    }
    history.replaceState(history.state, '', location.pathname);
    return fragment;
  }
  try {
    return sessionStorage.getItem(STORAGE_KEY);
  } catch {
    return null;
  }
}

let token = takeToken();
let busy = false;
let stopped = false;
let versionBlocked = true;
let widget = null;
// The launcher has refused the tab's token: it was started again since the tab took it, or the
// address came from a bookmark. Such a tab is in the place of one without a token.
let sessionRefused = false;
// What the status paragraph says of the page's last request, before the address hint.
let said = [];
// A new failure to tell, even where its text is the one already shown: each attempt is news.
let fresh = false;

// A failed request's text: the launcher's "error" member, or the browser's own message when
// no JSON answer came. `sessionRefused` marks the guard's refusal of the tab's token.
class RequestError extends Error {
  constructor(message, sessionRefused = false) {
    super(message);
    this.sessionRefused = sessionRefused;
  }
}

async function post(route, body) {
  const response = await fetch(route, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Session-Token': token || '' },
    body,
  });
  const text = await response.text();
  if (response.ok) return JSON.parse(text);
  let answer;
  try {
    answer = JSON.parse(text);
  } catch (err) {
    // Not the launcher's envelope but the guard's plain-text refusal, which the user is shown
    // as the browser's own message about it.
    throw new RequestError(err.message, isSessionRefusal(response.status, text));
  }
  throw new RequestError(typeof answer?.error === 'string' ? answer.error : '');
}

// A failure's text: the table's Russian text for a known code, else the launcher's own
// sentence or code, or the browser's message. Those are English, and are marked so for a voice
// that reads the Russian text around them.
function showFailure(err, prefix = '', fallback = '') {
  const text = err instanceof Error ? err.message : String(err ?? '');
  if (err?.sessionRefused) sessionRefused = true;
  const known = ERROR_TEXTS.get(text) ?? (text === '' ? fallback : undefined);
  fresh = true;
  if (known !== undefined) {
    said = [prefix + known];
    return;
  }
  const own = document.createElement('span');
  own.lang = 'en';
  own.textContent = text;
  said = [prefix, own];
}

// The guard refuses every request of a tab without a token the launcher takes, in plain text
// that says nothing to the user; the paragraph then also says where the token comes from,
// after whatever the failure itself showed. It is written only when its text changes or a new
// failure is told, so that a screen reader does not hear it again on every redraw.
function showStatus() {
  const textOf = (parts) =>
    parts.map((part) => (typeof part === 'string' ? part : part.textContent)).join('');
  let parts = said;
  if (stopped) parts = [TEXT.stopped];
  else if (!token || sessionRefused) {
    parts = [...said, textOf(said) === '' ? TEXT.noToken : ` ${TEXT.noToken}`];
  }
  if (fresh || textOf(parts) !== status.textContent) status.replaceChildren(...parts);
  fresh = false;
}

// A control disabled while it has the focus drops it to the page body, where a screen reader
// loses its place. The browser says so with a focusout on the disabled control, a little after
// the change; the focus is given back when the page is usable again. The check button comes
// back when its check ends; a control that a finished check has disabled while the page is not
// busy stays unavailable, so the focus moves on at once.
let focusLost = null;
document.addEventListener('focusout', (event) => {
  if (!event.target.disabled) return;
  focusLost = event.target;
  if (focusLost.id !== 'version-check') setTimeout(giveFocusBack);
});

function giveFocusBack() {
  if (focusLost === null || busy) return;
  const control = focusLost;
  focusLost = null;
  // Focus that the user has put somewhere else meanwhile stays there.
  if (document.activeElement !== null && document.activeElement !== document.body) return;
  const target = control.isConnected && !control.disabled ? control : vin;
  if (!target.disabled) target.focus();
}

function render() {
  const locked = busy || stopped;
  shutdown.textContent = TEXT.stop;
  shutdown.disabled = locked;
  submit.disabled = locked || versionBlocked;
  submit.textContent = busy ? TEXT.waiting : TEXT.open;
  if (widget) widget.render();
  else el('version-check').disabled = locked;
  vin.disabled = locked;
  showStatus();
  el('title').textContent = TEXT.title;
  el('intro').textContent = TEXT.intro;
  el('note').textContent = TEXT.note;
  giveFocusBack();
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  if (busy || stopped || versionBlocked) return;
  busy = true;
  submit.disabled = true;
  said = [];
  render();
  try {
    const answer = await post('/api/login', JSON.stringify({ vin: vin.value.trim().toUpperCase() }));
    // The editor's page takes this tab over.
    location.replace(answer.url);
  } catch (err) {
    showFailure(err, TEXT.openFailed, TEXT.noText);
  }
  busy = false;
  submit.disabled = false;
  render();
  recheckIfRefused();
});

shutdown.addEventListener('click', async () => {
  if (busy || stopped) return;
  if (!window.confirm(TEXT.confirmStop)) return;
  busy = true;
  render();
  try {
    await post('/api/shutdown', '{}');
    stopped = true;
    try {
      sessionStorage.removeItem(STORAGE_KEY);
    } catch {
      // Nothing was stored.
    }
  } catch (err) {
    showFailure(err);
  }
  busy = false;
  render();
  recheckIfRefused();
});

// A refused token refuses the version check too: checked again, the box, the health indicator
// and the open button stop saying that all is well.
function recheckIfRefused() {
  if (sessionRefused) widget.check();
}

// The printed address pasted into a tab that is already on the page changes only the
// fragment, so the page is not loaded again: the token is taken as at start.
window.addEventListener('hashchange', () => {
  if (location.hash.length <= 1) return;
  token = takeToken();
  sessionRefused = false;
  said = [];
  render();
  widget.check();
});

// Text arriving in the VIN field is cleaned before the field's length limit cuts it: white
// space in a pasted VIN would cost its last characters, and the Cyrillic letters that look
// like Latin ones (typed on a Russian layout) would make the browser refuse a VIN that looks
// right; so would the invisible format characters (zero-width space, soft hyphen, word joiner)
// that a VIN copied from a document may carry. Letters are raised as well. A paste or a drop
// is taken whole or not at all: cut to the limit it would be another car's number; the field
// stays as it was, and the line under it says why. Typing stays cut by the limit, as the
// browser does it. The cleaned text goes in as an edit of the browser's own, which undo and
// redo know and which the limit holds.
const INSERTIONS = new Set([
  'insertText',
  'insertFromPaste',
  'insertFromDrop',
  'insertReplacementText',
]);
const WHOLE = new Set(['insertFromPaste', 'insertFromDrop']);
const LATIN_TWINS = new Map(
  Object.entries({ А: 'A', В: 'B', Е: 'E', К: 'K', М: 'M', Н: 'H', Р: 'P', С: 'C', Т: 'T', Х: 'X' }),
);

function cleanVIN(text) {
  return text
    .replace(/[\s\p{Cf}]+/gu, '')
    .toUpperCase()
    .replace(/[АВЕКМНРСТХ]/g, (letter) => LATIN_TWINS.get(letter));
}

const vinMessage = el('vin-message');
const russianCount = new Intl.PluralRules('ru');

// "1 знак", "3 знака", "18 знаков".
function characters(count) {
  const form = { one: 'знак', few: 'знака' }[russianCount.select(count)] ?? 'знаков';
  return `${count} ${form}`;
}

// Why a paste or a drop did not go in: its length beside the room it had, and the characters
// in it that no VIN has (a dash, "VIN:" before the number).
function refusal(clean, room) {
  let roomText = `а в поле свободно ${room}`;
  if (room === vin.maxLength) roomText = `а в VIN ${vin.maxLength}`;
  else if (room === 0) roomText = 'а поле уже заполнено';
  let text = `Текст не вставлен: в нём ${characters(clean.length)}, ${roomText}.`;
  const foreign = [...new Set(clean.replace(/[A-HJ-NPR-Z0-9]/g, ''))];
  if (foreign.length > 0) text += ` Знаки не из VIN: ${foreign.map((c) => `«${c}»`).join(', ')}.`;
  return text;
}

function tell(text) {
  if (vinMessage.textContent !== text) vinMessage.textContent = text;
}

vin.addEventListener('beforeinput', (event) => {
  if (!INSERTIONS.has(event.inputType)) return;
  const text = event.data ?? event.dataTransfer?.getData('text/plain');
  if (typeof text !== 'string') return;
  const clean = cleanVIN(text);
  const start = vin.selectionStart ?? vin.value.length;
  const end = vin.selectionEnd ?? start;
  const room = Math.max(vin.maxLength - (vin.value.length - (end - start)), 0);
  if (WHOLE.has(event.inputType) && clean.length > room) {
    event.preventDefault();
    // Written again even when the same refusal is shown: a second refused paste is news too.
    vinMessage.textContent = refusal(clean, room);
    return;
  }
  if (clean === text) return;
  event.preventDefault();
  const kept = clean.slice(0, room);
  if (kept === '' && start === end) return;
  // Its own beforeinput finds the text clean and lets it through.
  document.execCommand('insertText', false, kept);
});
// Whatever the field takes next makes the last refusal old news.
vin.addEventListener('input', () => tell(''));

// The waiting label must not widen the button and squeeze the input: the button is given the
// width of its wider label, measured in the fonts this browser has.
function holdSubmitWidth() {
  submit.style.flex = 'none';
  submit.style.width = 'max-content';
  let widest = 0;
  for (const label of [TEXT.open, TEXT.waiting]) {
    submit.textContent = label;
    widest = Math.max(widest, submit.getBoundingClientRect().width);
  }
  submit.style.flex = '';
  submit.style.width = '';
  submit.style.minWidth = `${Math.ceil(widest)}px`;
}

holdSubmitWidth();
render();
vin.focus();
widget = mountVersion({
  token: () => token,
  component: 'launcher',
  canCheck: () => !busy && !stopped,
  onChange: (next, answer) => {
    versionBlocked = !next.compatible;
    sessionRefused = answer.sessionRefused;
    render();
  },
});

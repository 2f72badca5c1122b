// The launcher page: keeps the session token, shows the version status, opens the editor for
// a VIN and stops the launcher's local service.
import { compatibilityMessages, mountVersion } from '/icons/version.mjs';

const STORAGE_KEY = 'vk7r-launcher';

const TEXT = {
  title: 'Вход в конфигурацию автомобиля',
  intro:
    'Введите VIN автомобиля. Прежде чем что-либо записать, редактор сверит этот VIN с самим автомобилем.',
  note:
    'Не закрывайте это окно консоли и не завершайте утилиту, пока работаете в редакторе. ' +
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

// A failed request's text: the launcher's "error" member, or the browser's own message when
// no JSON answer came.
class RequestError extends Error {}

async function post(route, body) {
  const response = await fetch(route, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Session-Token': token || '' },
    body,
  });
  const answer = await response.json();
  if (!response.ok) throw new RequestError(typeof answer?.error === 'string' ? answer.error : '');
  return answer;
}

function errorText(err) {
  const text = err instanceof Error ? err.message : String(err ?? '');
  return ERROR_TEXTS.get(text) ?? text;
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
  if (stopped) status.textContent = TEXT.stopped;
  // Without a token the guard refuses every request in plain text, which says nothing to the
  // user; the paragraph keeps saying where the token comes from instead.
  else if (!token) status.textContent = TEXT.noToken;
  el('title').textContent = TEXT.title;
  el('intro').textContent = TEXT.intro;
  el('note').textContent = TEXT.note;
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  if (busy || stopped || versionBlocked) return;
  busy = true;
  submit.disabled = true;
  render();
  status.textContent = '';
  try {
    const answer = await post('/api/login', JSON.stringify({ vin: vin.value.trim().toUpperCase() }));
    // The editor's page takes this tab over.
    location.replace(answer.url);
  } catch (err) {
    status.textContent = TEXT.openFailed + (errorText(err) || TEXT.noText);
  }
  busy = false;
  submit.disabled = false;
  render();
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
    status.textContent = errorText(err);
  }
  busy = false;
  render();
});

// The printed address pasted into a tab that is already on the page changes only the
// fragment, so the page is not loaded again: the token is taken as at start.
window.addEventListener('hashchange', () => {
  if (location.hash.length <= 1) return;
  token = takeToken();
  status.textContent = '';
  render();
  widget.check();
});

// The length limit cuts a pasted VIN before any script sees it, so white space around it
// would cost its last character: it is taken out (and letters raised) as the text arrives.
const INSERTIONS = new Set([
  'insertText',
  'insertFromPaste',
  'insertFromDrop',
  'insertReplacementText',
]);
vin.addEventListener('beforeinput', (event) => {
  if (!INSERTIONS.has(event.inputType)) return;
  const text = event.data ?? event.dataTransfer?.getData('text/plain');
  if (typeof text !== 'string') return;
  const clean = text.replace(/\s+/g, '').toUpperCase();
  if (clean === text) return;
  event.preventDefault();
  const start = vin.selectionStart ?? vin.value.length;
  const end = vin.selectionEnd ?? start;
  const room = Math.max(vin.maxLength - (vin.value.length - (end - start)), 0);
  vin.setRangeText(clean.slice(0, room), start, end, 'end');
  vin.dispatchEvent(new Event('input', { bubbles: true }));
});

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
  onChange: (next) => {
    versionBlocked = !next.compatible;
    render();
  },
});

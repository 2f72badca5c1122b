// The version widget: asks the launcher for the version status, shows it in the version box
// and the health indicator, and offers the download link when an update is due.
//
//   const widget = mountVersion({ token, component: 'launcher', onChange, canCheck });
//   widget.check();   // as the check button does
//
// `token` is the session token, or a function that returns the page's token at the time of
// each check, for a page whose token may arrive after it was loaded. `onChange` is also told
// whether the launcher refused the token that the check sent.
//
// Texts from the launcher or the server are only ever set as text.

export const compatibilityMessages = Object.freeze({
  client_update_required: 'Обновите приложение: эта версия больше не поддерживается сервером.',
  incompatible_protocol:
    'Версии протокола клиента и сервера несовместимы. Обновите приложение или обратитесь к администратору.',
  server_update_required: 'Серверу требуется обновление для работы с этим редактором.',
  compatibility_unavailable:
    'Не удалось проверить совместимость. Сервер недоступен или ещё не поддерживает проверку версий.',
  compatibility_invalid: 'Сервер вернул некорректные сведения о совместимости.',
});

// The guard's answer to a request whose session token it does not take (none, or one of an
// earlier run of the launcher).
export function isSessionRefusal(status, text) {
  return status === 403 && text === 'invalid session\n';
}

const CHECKING = 'Проверка версии…';
const CHECK = 'Проверить обновления';
const SEPARATOR = ' · ';
const UPDATE_TEXTS = {
  launcher: 'Доступно обновление приложения.',
  editor: 'Доступен новый редактор. Завершите работу и снова откройте его через загрузчик.',
};
const DOWNLOAD_TEXT = 'Скачать на сайте производителя';
const HEALTH = {
  pending: 'Проверка сервера',
  ok: 'Сервер совместим',
  error: 'Проверка не пройдена',
  demo: 'Деморежим',
};

// The address in its normalised form when it is an absolute "https:" address without
// credentials; anything else (another scheme, a user name or password, no address) is null.
function safeDownloadURL(text) {
  if (typeof text !== 'string') return null;
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' || url.username !== '' || url.password !== '') return null;
  return url.href;
}

// The download address offered for a status: for an available update, or for an error that
// only a newer launcher mends.
function offeredURL(status) {
  const offer =
    status.update_available ||
    status.error === 'client_update_required' ||
    status.error === 'incompatible_protocol';
  return offer ? safeDownloadURL(status.download_url) : null;
}

// Texts are written only when they change: the box and the health label are live regions,
// and a screen reader would hear a text written again as news.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function verdict(status, component) {
  if (status.error) {
    return Object.hasOwn(compatibilityMessages, status.error)
      ? compatibilityMessages[status.error]
      : CHECK;
  }
  if (status.update_available) return UPDATE_TEXTS[component] ?? UPDATE_TEXTS.launcher;
  if (status.server) return 'Версии совместимы';
  return 'Демо: сервер не проверяется';
}

export function mountVersion({ token, component = 'launcher', onChange, canCheck } = {}) {
  const box = document.getElementById('version-status');
  const message = document.getElementById('version-message');
  const button = document.getElementById('version-check');
  const link = document.getElementById('version-download');
  const health = document.getElementById('app-health');
  const healthLabel = document.getElementById('app-health-label');
  const version = document.querySelector('meta[name="app-version"]')?.content ?? '';
  const allowed = () => (canCheck ? canCheck() : true);
  const currentToken = () => (typeof token === 'function' ? token() : token) || '';

  let status = null;
  let checking = false;

  function render() {
    if (health && healthLabel) {
      let state = 'pending';
      if (checking || !status) state = 'pending';
      else if (!status.compatible) state = 'error';
      else state = status.server ? 'ok' : 'demo';
      health.dataset.state = state;
      setText(healthLabel, HEALTH[state]);
    }
    setText(button, checking ? CHECKING : CHECK);
    button.disabled = checking || !allowed();
    setText(link, DOWNLOAD_TEXT);
    box.classList.toggle('version-error', status !== null && !status.compatible);
    showLink(status === null ? null : offeredURL(status));

    if (status === null) {
      setText(message, version ? `Версия ${version}${SEPARATOR}${CHECKING}` : CHECKING);
      return;
    }
    const parts = [`Версия ${version || status.current || '—'}`];
    if (status.server) parts.push(`Сервер ${status.server}`);
    if (status.update_available) parts.push(`Доступна ${status.latest ?? ''}`);
    parts.push(verdict(status, component));
    setText(message, parts.join(SEPARATOR));
  }

  // The link is changed only where its address changes: hidden for a moment, or without its
  // address, it would lose the focus a user had given it.
  function showLink(href) {
    if (href === null) {
      link.hidden = true;
      link.removeAttribute('href');
      return;
    }
    if (link.getAttribute('href') !== href) link.href = href;
    link.hidden = false;
  }

  async function check() {
    if (checking || !allowed()) return;
    checking = true;
    render();
    const sent = currentToken();
    let next;
    let refused = false;
    try {
      const response = await fetch('/api/version', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Session-Token': sent },
        body: '{}',
      });
      const text = await response.text();
      refused = isSessionRefusal(response.status, text);
      const answer = JSON.parse(text);
      if (!response.ok || answer === null || typeof answer !== 'object') throw new Error();
      next = answer;
    } catch {
      // Whatever went wrong, the box keeps what the last good answer said about the server.
      next = { ...(status ?? {}), compatible: false, error: 'compatibility_unavailable' };
    }
    checking = false;
    // The page took a new token while this check was under way: its answer, most likely the
    // guard's refusal of the old token, does not count, and the check is made again.
    if (currentToken() !== sent && allowed()) return check();
    status = next;
    render();
    onChange?.(status, { sessionRefused: refused });
  }

  button.addEventListener('click', () => check());
  render();
  check();
  return { check, render };
}

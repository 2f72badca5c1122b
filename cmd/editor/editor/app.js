// The editor's page: shows what the launcher handed the editor, and ends the editor (and so
// the launcher) on request.

const storageKey = 'vk7r-editor';

// The token arrives in the address fragment, which browsers never send; it is kept for this
// tab and taken out of the address bar and the history.
function takeToken() {
  const fragment = location.hash.slice(1);
  if (!fragment) return sessionStorage.getItem(storageKey) || '';
  sessionStorage.setItem(storageKey, fragment);
  history.replaceState(null, '', location.pathname);
  return fragment;
}

const token = takeToken();

async function api(path) {
  const answer = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Session-Token': token },
    body: '{}',
  });
  const body = await answer.json();
  if (!answer.ok) throw new Error(body.error || String(answer.status));
  return body;
}

function show(id, text) {
  document.getElementById(id).textContent = text;
}

// A failure: the Russian lead-in, then the launcher's or the browser's own English message,
// marked as English for a voice that reads the rest in Russian.
function showFailure(lead, err) {
  const own = document.createElement('span');
  own.lang = 'en';
  own.textContent = err.message;
  document.getElementById('status').replaceChildren(lead, own);
}

// This editor checks no configuration server: the identity block says so.
function showHealth() {
  const health = document.getElementById('app-health');
  if (!health) return;
  health.dataset.state = 'demo';
  show('app-health-label', 'Деморежим');
}

async function load() {
  try {
    const session = await api('/api/session');
    show('vin', session.vin);
    show('launcher-version', session.launcher_version);
    show('backups', session.backups || 'не задана');
  } catch (err) {
    showFailure('Не удалось получить данные сеанса: ', err);
  }
}

async function quit() {
  const button = document.getElementById('quit');
  button.disabled = true;
  try {
    await api('/api/quit');
    sessionStorage.removeItem(storageKey);
    // The launcher ends with its editor.
    show('status', 'Редактор и утилита завершены. Эту вкладку можно закрыть.');
  } catch (err) {
    button.disabled = false;
    showFailure('Не удалось завершить работу редактора: ', err);
  }
}

document.getElementById('quit').addEventListener('click', quit);
showHealth();
load();

"use strict";

// The session token arrives in the address fragment and goes back in a header; the fragment
// is never sent to the server by the browser.
const token = location.hash.slice(1);

async function api(path) {
  const answer = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Session-Token": token },
    body: "{}",
  });
  const body = await answer.json();
  if (!answer.ok) throw new Error(body.error || String(answer.status));
  return body;
}

function show(id, text) {
  document.getElementById(id).textContent = text;
}

async function load() {
  try {
    const session = await api("/api/session");
    show("vin", session.vin);
    show("launcher-version", session.launcher_version);
    show("backups", session.backups || "не задана");
  } catch (err) {
    show("status", "Не удалось получить данные сеанса: " + err.message);
  }
}

async function quit() {
  const button = document.getElementById("quit");
  button.disabled = true;
  try {
    await api("/api/quit");
    show("status", "Редактор завершён. Эту вкладку можно закрыть.");
  } catch (err) {
    button.disabled = false;
    show("status", "Не удалось завершить: " + err.message);
  }
}

document.getElementById("quit").addEventListener("click", quit);
load();

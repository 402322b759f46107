// Answers arrive as JSON text: {"ok": value} or {"error": text}.
const post = (message) => window.webkit.messageHandlers.sorvel.postMessage(message);
const show = (id, text) => { document.getElementById(id).textContent = text; };
window.__sorvelEvent = (name, payload) => {
  document.getElementById('events').textContent += name + ' ' + JSON.stringify(payload) + '\n';
};
post({ kind: 'invoke', cmd: 'get_settings', args: {} })
  .then((text) => {
    const answer = JSON.parse(text);
    // Secrets stay off the screen even on this page.
    if (answer.ok) for (const k of ['accessToken', 'refreshToken', 'obsPassword'])
      if (answer.ok[k]) answer.ok[k] = '(set)';
    show('settings', JSON.stringify(answer, null, 2));
  })
  .catch((e) => show('settings', 'bridge failed: ' + e));
for (const event of ['status-update', 'settings-updated', 'version-available', 'relay-error',
                     'sign-in-link', 'obs-link', 'relay-link'])
  post({ kind: 'shell', op: 'listen', args: { event } });
document.getElementById('bar').addEventListener('mousedown', (e) => {
  if (e.button === 0 && e.target === e.currentTarget)
    post({ kind: 'shell', op: e.detail === 2 ? 'toggle_maximize' : 'start_dragging', args: {} });
});

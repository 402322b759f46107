// The bench's yardstick: a relay agent written the usual way in Node.js (the `ws` library, one
// thread, no tuning). It signs in to the bench's relay endpoint, holds one WebSocket to OBS
// (no password) and one to the relay, forwards each request to OBS under a fresh requestId and
// each answer back under its correlationId. Nothing else: no limits, no status, no redial.
//
//   node node_relay.cjs ws://127.0.0.1:RELAY_PORT ws://127.0.0.1:OBS_PORT
//
// `ws` is found through NODE_PATH (the page's node_modules).
'use strict';
const WebSocket = require('ws');
const { randomUUID } = require('node:crypto');

const [backend, obsUrl] = process.argv.slice(2);

async function main() {
  const login = await fetch(backend.replace(/^ws/, 'http') + '/user/auth/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: 'bench@sorvel.dev', password: 'bench' }),
  });
  const { access_token: token } = await login.json();

  const pending = new Map();  // requestId -> correlationId
  let relay = null;
  const obs = new WebSocket(obsUrl);
  obs.on('message', (data) => {
    const message = JSON.parse(data);
    if (message.op === 0) {
      obs.send(JSON.stringify({ op: 1, d: { rpcVersion: 1 } }));
    } else if (message.op === 2) {
      relay = connectRelay(token, obs, pending);
    } else if (message.op === 7 && relay) {
      const correlationId = pending.get(message.d.requestId);
      if (correlationId === undefined) return;
      pending.delete(message.d.requestId);
      relay.send(JSON.stringify({
        correlationId,
        requestStatus: message.d.requestStatus,
        responseData: message.d.responseData ?? null,
        type: 'query_response',
      }));
    }
  });
  obs.on('close', () => process.exit(1));
}

function connectRelay(token, obs, pending) {
  const relay = new WebSocket(backend + '/user/obs-agent/relay', {
    headers: { Authorization: 'Bearer ' + token },
  });
  relay.on('open', () => console.log('relaying'));
  relay.on('message', (data) => {
    const message = JSON.parse(data);
    if (typeof message.correlationId !== 'string') return;  // pings, notices
    const requestId = randomUUID();
    pending.set(requestId, message.correlationId);
    obs.send(JSON.stringify({
      op: 6,
      d: { requestType: message.requestType, requestId, requestData: message.requestData ?? null },
    }));
  });
  relay.on('close', () => process.exit(1));
  return relay;
}

main().catch((error) => {
  console.error('node relay: ' + error.message);
  process.exit(1);
});

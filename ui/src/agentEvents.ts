// The agent's events as the page's state changes, and the page's start: the cached profile, the
// agent's settings, and a subscription to every event the page shows.
import { invoke, listen, platform, type Unlisten } from './bridge';
import type { AppController } from './appController';
import { isNoKeyringFailure, onNoKeyring } from './keyring';
import {
  DEFAULT_SETTINGS,
  isPlainObject,
  isProfileStale,
  readProfileCache,
  settingsFrom,
  signInLinkCheckFrom,
} from './model';
import { obsLinkLine } from './obsLink';
import { isRelayRefusalCode, RELAY_FORBIDDEN } from './relayCodes';
import { relayLinkFrom } from './relayLink';
import { sessionEndedNotice, sessionRenewalNotice } from './session';
import type { Store } from './store';

export type EventHandlers = Record<string, (payload: unknown) => void>;

export function agentEventHandlers(store: Store, app: AppController): EventHandlers {
  const { dispatch } = store;
  return {
    'status-update': (payload) => {
      if (!isPlainObject(payload)) return;
      dispatch({
        type: 'status',
        obsConnected: payload.obsConnected === true,
        relayConnected: payload.relayConnected === true,
      });
    },
    'settings-updated': (payload) => {
      if (!isPlainObject(payload)) return;
      const previousToken = store.get().settings.accessToken;
      const next = settingsFrom(payload, store.get().settings);
      dispatch({ type: 'settings', settings: next });
      if (previousToken === '' && next.accessToken !== '') {
        // A sign-in (an accepted link): the notices of an earlier session are done with.
        dispatch({ type: 'session-notice', notice: null });
      }
      // The agent ended the session (its renewal was refused): what was shown of it goes.
      if (previousToken !== '' && next.accessToken === '') app.endSession();
      // Tokens that arrive by event (an accepted sign-in link, a refresh) may belong to
      // another account, so the header's profile is loaded for them too.
      if (next.accessToken !== '' && next.accessToken !== previousToken) {
        void app.fetchProfile(next.accessToken, next.sorvelBackendUrl);
      }
    },
    'version-available': (payload) => {
      if (!isPlainObject(payload)) return;
      const text = (v: unknown) => (typeof v === 'string' ? v : '');
      dispatch({
        type: 'version',
        notice: {
          version: text(payload.latest_version),
          macosLink: text(payload.macos_download_link),
          windowsLink: text(payload.windows_download_link),
        },
      });
    },
    // A 1008 needs nothing here: the agent renews the session itself.
    'relay-error': (payload) => {
      const code = isPlainObject(payload) ? payload.code : undefined;
      if (!isRelayRefusalCode(code)) return;
      // With a refresh token the agent renews the session itself, or announces its end.
      if (code === RELAY_FORBIDDEN && store.get().settings.refreshToken !== '') return;
      dispatch({ type: 'relay-error', code });
    },
    'session-renewal': (payload) => {
      const notice = sessionRenewalNotice(payload);
      if (notice === undefined) return;
      // Renewed for this run on a computer without a keyring: the keyring notice says it.
      if (notice?.kind === 'not-stored' && isNoKeyringFailure(notice.text)) {
        app.noticeNoKeyring();
        return;
      }
      // An end the agent announced stays until it withdraws it.
      dispatch({ type: 'session-renewal', notice });
    },
    'session-ended': (payload) => {
      const notice = sessionEndedNotice(payload);
      if (notice === undefined) return;
      if (notice === null) {
        dispatch({ type: 'session-end-withdrawn' });
        return;
      }
      dispatch({ type: 'session-notice', notice });
      app.endSession();
    },
    'sign-in-link': (payload) => dispatch({ type: 'sign-in-link', check: signInLinkCheckFrom(payload) }),
    'obs-link': (payload) => {
      const line = obsLinkLine(payload, Date.now());
      if (!line) return;
      // A retry's "connecting" keeps the last failure's cause, so its offer does not flicker.
      const connecting = !isPlainObject(payload) || payload.state === 'connecting';
      const cause = isPlainObject(payload) && typeof payload.cause === 'string' ? payload.cause : null;
      dispatch({ type: 'obs-link', line, cause: connecting ? undefined : cause });
    },
    'tray-host': (payload) => {
      if (isPlainObject(payload) && typeof payload.present === 'boolean')
        dispatch({ type: 'tray-host', present: payload.present });
    },
    'relay-link': (payload) => {
      const link = relayLinkFrom(payload, Date.now());
      if (link) dispatch({ type: 'relay-link', link });
    },
  };
}

/** Start-up: cached profile, settings, subscriptions. Returns the way to stop listening. */
export function startApp(store: Store, app: AppController, storage: Storage = window.localStorage): () => void {
  const { dispatch } = store;
  let live = true;
  const cache = readProfileCache(storage);
  if (cache.profile) dispatch({ type: 'profile', profile: cache.profile });

  const settingsRead = invoke<unknown>('get_settings')
    .then((answer) => {
      if (!live) return;
      const loaded = settingsFrom(answer, DEFAULT_SETTINGS);
      dispatch({ type: 'settings-loaded', settings: loaded });
      if (loaded.accessToken !== '' && (!cache.profile || isProfileStale(cache.fetchedAt, Date.now()))) {
        void app.fetchProfile(loaded.accessToken, loaded.sorvelBackendUrl);
      }
    })
    .catch((e: unknown) => console.error('[App] get_settings failed:', e));

  const subscriptions: Promise<Unlisten | null>[] = Object.entries(agentEventHandlers(store, app)).map(
    ([event, handler]) =>
      listen(event, handler).catch((e: unknown) => {
        console.error(`[App] listen ${event} failed:`, e);
        return null;
      }),
  );
  // Each listen is answered after the shell has handed over that event's latest state: once the
  // settings and every subscription are in, what the page shows is what the agent knows. A
  // failure shows the page too, with what it has.
  void Promise.allSettled([settingsRead, ...subscriptions]).then(() => {
    if (live) dispatch({ type: 'ready' });
  });
  app.askPendingSignInLink();
  const unlistenNoKeyring = onNoKeyring(app.noticeNoKeyring);
  invoke<unknown>('keyring_status')
    .then((answer) => {
      if (live && isPlainObject(answer) && answer.available === false) app.noticeNoKeyring();
    })
    .catch((e: unknown) => console.error('[App] keyring_status failed:', e));
  platform()
    .then((name) => {
      if (live) dispatch({ type: 'platform', name: typeof name === 'string' ? name : null });
    })
    .catch((e: unknown) => console.error('[App] platform query failed:', e));

  return () => {
    live = false;
    unlistenNoKeyring();
    for (const subscription of subscriptions) {
      void subscription.then((unlisten) => unlisten?.()).catch(() => undefined);
    }
  };
}

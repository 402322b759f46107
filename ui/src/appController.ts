// What the app does, apart from what it shows: the agent's commands with the state changes and
// side effects (the profile cache, the window's width) that go with them. React-free: App makes
// one per page and hands its functions to the views.
import { http, invoke } from './bridge';
import type { ConnectObs, RenewAfterUnauthorized, SaveSettings } from './actions';
import { isNoKeyringFailure } from './keyring';
import {
  apiBase,
  clearProfileCache,
  failureText,
  isSuccess,
  profileFromBody,
  settingsFrom,
  SIGN_IN_NOT_STORED_PREFIX,
  signInLinkCheckFrom,
  writeProfileCache,
  type AgentSettings,
} from './model';
import type { Store } from './store';

export type SignInLinkAnswer = 'accept_sign_in_link' | 'reject_sign_in_link';

export interface AppController {
  save: SaveSettings;
  connectObs: ConnectObs;
  disconnectObs: () => void;
  toggleCommandCenter: () => void;
  quit: () => Promise<void>;
  /** Closes the Command Center when it is open (the session it belongs to is over). */
  closeCommandCenter: () => void;
  /** "Reconnect" after a Disconnect: connect_relay connects the stored session again. */
  reconnectRelay: () => Promise<void>;
  askPendingSignInLink: () => void;
  answerSignInLink: (command: SignInLinkAnswer, id: number | null) => void;
  /** The service refused the session: signed out here, and both links down. */
  expireSession: () => void;
  /** What was shown of a session that has ended goes (its profile, its refusal, its panel). */
  endSession: () => void;
  renewAfterUnauthorized: RenewAfterUnauthorized;
  fetchProfile: (token: string, backendUrl: string) => Promise<void>;
  noticeNoKeyring: () => void;
}

export function createAppController(store: Store, storage: Storage = window.localStorage): AppController {
  const { dispatch } = store;
  const settings = () => store.get().settings;
  const replaceSettings = (next: AgentSettings) => dispatch({ type: 'settings', settings: next });
  const noticeNoKeyring = () => dispatch({ type: 'no-keyring' });

  // The Command Center takes the settings' place in the window: the window keeps its width.
  const closeCommandCenter = () => {
    if (store.get().commandCenterOpen) dispatch({ type: 'command-center', open: false });
  };

  const dropSession = () => {
    dispatch({ type: 'session-over' });
    clearProfileCache(storage);
  };

  const endSession = () => {
    dropSession();
    closeCommandCenter();
  };

  const expireSession = () => {
    dropSession();
    const next = { ...settings(), accessToken: '', refreshToken: '' };
    replaceSettings(next);
    invoke('save_settings', { settings: next }).catch((e: unknown) => console.error('[App] save_settings failed:', e));
    invoke('disconnect_all').catch((e: unknown) => console.error('[App] disconnect_all failed:', e));
    closeCommandCenter();
  };

  // One renewal for every request that met a 401 at about the same time (the profile and the
  // Command Center's two lists when the page opens after the token ran out).
  let renewing: Promise<string | null> | null = null;
  const renewAfterUnauthorized: RenewAfterUnauthorized = () => {
    if (renewing) return renewing;
    const run = (async () => {
      let renewed = true;
      try {
        await invoke('refresh_session');
      } catch (e) {
        renewed = false;
        console.error('[App] refresh_session failed:', e);
      }
      let stored: AgentSettings;
      try {
        stored = settingsFrom(await invoke<unknown>('get_settings'), settings());
      } catch (e) {
        console.error('[App] get_settings failed:', e);
        return null;
      }
      // The agent clears the pair when the service refused the renewal: the session is over.
      if (stored.accessToken === '') {
        if (settings().accessToken !== '') expireSession();
        return null;
      }
      if (stored.accessToken !== settings().accessToken) replaceSettings(stored);
      // Not renewed (the service could not be reached): the session stays for the agent's retry.
      return renewed ? stored.accessToken : null;
    })();
    renewing = run;
    void run.finally(() => {
      renewing = null;
    });
    return run;
  };

  const fetchProfile = async (firstToken: string, backendUrl: string) => {
    const url = `${apiBase(backendUrl)}/user/profile`;
    try {
      let token = firstToken;
      let response;
      for (let attempt = 0; ; attempt++) {
        console.info(`[App] fetchProfile → ${url}`);
        response = await http({ method: 'GET', url, headers: { Authorization: `Bearer ${token}` } });
        console.info(`[App] fetchProfile ← ${response.status}`);
        // An answer that arrives after the user signed out must not bring the profile back.
        if (settings().accessToken === '') return;
        if (response.status !== 401 || attempt > 0) break;
        const renewed = await renewAfterUnauthorized();
        if (renewed === null) return;
        token = renewed;
      }
      if (response.status === 401) {
        console.error('[App] fetchProfile failed: 401 after renewing the sign-in');
        return;
      }
      if (!isSuccess(response.status)) {
        console.error(`[App] fetchProfile failed: ${response.status}`);
        return;
      }
      const profile = profileFromBody(JSON.parse(response.body));
      dispatch({ type: 'profile', profile });
      writeProfileCache(storage, profile, Date.now());
    } catch (e) {
      console.error('[App] fetchProfile error', e);
    }
  };

  const save: SaveSettings = async (patch) => {
    const previous = settings();
    const next = { ...previous, ...patch };
    replaceSettings(next);
    if (patch.accessToken !== undefined && patch.accessToken !== previous.accessToken) {
      // Another session, or none: the old one's notices are done with.
      dispatch({ type: 'session-notice', notice: null });
    }
    try {
      await invoke('save_settings', { settings: next });
    } catch (e) {
      console.error('[App] save_settings failed:', e);
      const text = failureText(e);
      // Kept for this run, which the page's one notice says; anything else the view shows.
      if (!isNoKeyringFailure(text)) throw text;
      noticeNoKeyring();
    }
    if (patch.accessToken !== undefined && patch.accessToken !== '' && previous.accessToken === '') {
      void fetchProfile(patch.accessToken, next.sorvelBackendUrl);
    }
    if (patch.accessToken === '') endSession();
  };

  const connectObs: ConnectObs = async (host, port, password) => {
    try {
      await invoke('connect_obs', { host, port, password });
    } catch (e) {
      console.error('[App] connect_obs failed:', e);
    }
  };

  const disconnectObs = () => {
    invoke('disconnect_obs').catch((e: unknown) => console.error('[App] disconnect_obs failed:', e));
  };

  const toggleCommandCenter = () => dispatch({ type: 'command-center', open: !store.get().commandCenterOpen });

  // Ends the agent, and with it remote control; the page asks first. Rejects with the agent's text.
  const quit = async () => {
    await invoke('quit');
  };

  // A token the service no longer takes comes back as its 1008, which the agent renews.
  const reconnectRelay = async () => {
    dispatch({ type: 'reconnect', running: true, error: null });
    let error: string | null = null;
    try {
      await invoke('connect_relay');
    } catch (e) {
      error = typeof e === 'string' ? e : String(e);
    }
    dispatch({ type: 'reconnect', running: false, error });
  };

  const askPendingSignInLink = () => {
    invoke<unknown>('pending_sign_in_link')
      .then((answer) => dispatch({ type: 'sign-in-link', check: signInLinkCheckFrom(answer) }))
      .catch((e: unknown) => console.error('[App] pending_sign_in_link failed:', e));
  };

  // The answer names the link the question was about: a newer one is asked about anew.
  const answerSignInLink = (command: SignInLinkAnswer, id: number | null) => {
    dispatch({ type: 'sign-in-link', check: null });
    invoke(command, id === null ? {} : { id }).catch((e: unknown) => {
      console.error(`[App] ${command} failed:`, e);
      const text = failureText(e);
      if (isNoKeyringFailure(text)) noticeNoKeyring();
      else if (text.startsWith(SIGN_IN_NOT_STORED_PREFIX))
        dispatch({ type: 'session-notice', notice: { kind: 'not-stored', text } });
      // The link may still be waiting (or have expired): show what the agent holds.
      askPendingSignInLink();
    });
  };

  return {
    save,
    connectObs,
    disconnectObs,
    toggleCommandCenter,
    quit,
    closeCommandCenter,
    reconnectRelay,
    askPendingSignInLink,
    answerSignInLink,
    expireSession,
    endSession,
    renewAfterUnauthorized,
    fetchProfile,
    noticeNoKeyring,
  };
}

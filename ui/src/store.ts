// The page's state in one place: a pure reducer of named actions and a small store that React
// reads through useAppState. Handlers that outlive a render (events, requests in flight) read the
// latest state with store.get() rather than through stale closures.
import { useSyncExternalStore } from 'react';
import {
  DEFAULT_SETTINGS,
  type AgentSettings,
  type SignInLinkCheck,
  type UserProfile,
  type VersionNotice,
} from './model';
import type { ObsLinkLine } from './obsLink';
import type { RelayLink } from './relayLink';
import type { SessionNotice } from './session';

export interface AppState {
  settings: AgentSettings;
  /** False until the agent's settings have been read: before that nothing shown is known. */
  settingsLoaded: boolean;
  /** The settings are read and the agent has handed over its states (the replay of each event
   * the page listens to): until then the page shows only that it is loading. */
  ready: boolean;
  /** Whether a tray host shows the agent's icon (the way to open the window again and to quit);
   * null until the shell has said. */
  trayHost: boolean | null;
  obsConnected: boolean;
  relayConnected: boolean;
  obsLink: ObsLinkLine | null;
  /** The cause of the last "obs-link", for the offers that answer it. */
  obsCause: string | null;
  relayLink: RelayLink | null;
  reconnecting: boolean;
  reconnectError: string | null;
  commandCenterOpen: boolean;
  userProfile: UserProfile | null;
  relayErrorCode: number | null;
  versionNotice: VersionNotice | null;
  /** The pending sign-in link's question; the agent asks it only once it has checked the account. */
  signInLink: SignInLinkCheck | null;
  sessionNotice: SessionNotice | null;
  /** No keyring on this computer: said once, until the user has read it. */
  noKeyring: 'shown' | 'read' | null;
  /** The operating system the agent runs on; null until the shell has said. */
  platformName: string | null;
}

export const INITIAL_STATE: AppState = {
  settings: DEFAULT_SETTINGS,
  settingsLoaded: false,
  ready: false,
  trayHost: null,
  obsConnected: false,
  relayConnected: false,
  obsLink: null,
  obsCause: null,
  relayLink: null,
  reconnecting: false,
  reconnectError: null,
  commandCenterOpen: false,
  userProfile: null,
  relayErrorCode: null,
  versionNotice: null,
  signInLink: null,
  sessionNotice: null,
  noKeyring: null,
  platformName: null,
};

export type Action =
  | { type: 'settings-loaded'; settings: AgentSettings }
  | { type: 'settings'; settings: AgentSettings }
  | { type: 'ready' }
  | { type: 'tray-host'; present: boolean }
  | { type: 'status'; obsConnected: boolean; relayConnected: boolean }
  /** `cause` undefined: a retry's "connecting", which keeps the last failure's cause. */
  | { type: 'obs-link'; line: ObsLinkLine; cause?: string | null }
  | { type: 'relay-link'; link: RelayLink }
  | { type: 'reconnect'; running: boolean; error: string | null }
  | { type: 'command-center'; open: boolean }
  | { type: 'profile'; profile: UserProfile | null }
  | { type: 'relay-error'; code: number | null }
  | { type: 'version'; notice: VersionNotice }
  | { type: 'sign-in-link'; check: SignInLinkCheck | null }
  /** A notice of this session; null: none. One the agent's end of the session stays. */
  | { type: 'session-renewal'; notice: SessionNotice | null }
  | { type: 'session-notice'; notice: SessionNotice | null }
  /** The agent withdrew its end of the session (a sign-in or a sign-out since). */
  | { type: 'session-end-withdrawn' }
  /** The session is over: its refusal and its profile go. */
  | { type: 'session-over' }
  | { type: 'no-keyring' }
  | { type: 'no-keyring-read' }
  | { type: 'platform'; name: string | null };

export function reduce(state: AppState, action: Action): AppState {
  switch (action.type) {
    case 'settings-loaded':
      return { ...state, settings: action.settings, settingsLoaded: true };
    case 'settings':
      return { ...state, settings: action.settings };
    case 'ready':
      return { ...state, ready: true };
    case 'tray-host':
      return { ...state, trayHost: action.present };
    case 'status':
      return {
        ...state,
        obsConnected: action.obsConnected,
        relayConnected: action.relayConnected,
        relayErrorCode: action.relayConnected ? null : state.relayErrorCode,
      };
    case 'obs-link':
      return { ...state, obsLink: action.line, obsCause: action.cause === undefined ? state.obsCause : action.cause };
    case 'relay-link':
      return { ...state, relayLink: action.link, reconnectError: null };
    case 'reconnect':
      return { ...state, reconnecting: action.running, reconnectError: action.error };
    case 'command-center':
      return { ...state, commandCenterOpen: action.open };
    case 'profile':
      return { ...state, userProfile: action.profile };
    case 'relay-error':
      return { ...state, relayErrorCode: action.code };
    case 'version':
      return { ...state, versionNotice: action.notice };
    case 'sign-in-link':
      return { ...state, signInLink: action.check };
    case 'session-renewal':
      return state.sessionNotice?.kind === 'ended' ? state : { ...state, sessionNotice: action.notice };
    case 'session-notice':
      return { ...state, sessionNotice: action.notice };
    case 'session-end-withdrawn':
      return state.sessionNotice?.kind === 'ended' ? { ...state, sessionNotice: null } : state;
    case 'session-over':
      // A refusal belongs to the session that ended; it must not greet the next sign-in.
      return { ...state, relayErrorCode: null, userProfile: null };
    case 'no-keyring':
      return state.noKeyring === null ? { ...state, noKeyring: 'shown' } : state;
    case 'no-keyring-read':
      return { ...state, noKeyring: 'read' };
    case 'platform':
      return { ...state, platformName: action.name };
  }
}

export interface Store {
  get(): AppState;
  dispatch(action: Action): void;
  subscribe(listener: () => void): () => void;
}

export function createStore(initial: AppState = INITIAL_STATE): Store {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    dispatch(action) {
      const next = reduce(state, action);
      if (next === state) return;
      state = next;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** The store's state, rendered again on every change. */
export function useAppState(store: Store): AppState {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}

import { useCallback, useEffect, useRef, useState } from 'react';
import { http, invoke, listen, platform, type Unlisten } from './bridge';
import {
  apiBase,
  clearProfileCache,
  failureText,
  COMMAND_CENTER_WIDTH,
  DEFAULT_SETTINGS,
  isPlainObject,
  isProfileStale,
  isSuccess,
  PANEL_WIDTH,
  profileFromBody,
  readProfileCache,
  RELAY_REFUSAL_CODES,
  settingsFrom,
  SIGN_IN_NOT_STORED_PREFIX,
  signInLinkCheckFrom,
  WINDOW_HEIGHT,
  writeProfileCache,
  type AgentSettings,
  type SignInLinkCheck,
  type UserProfile,
  type VersionNotice,
} from './model';
import { Header } from './components/Header';
import { RelayErrorBanner, SessionBanner, SignInLinkBanner, VersionBanner } from './components/Banners';
import { SessionKeeper, type RefreshOutcome, type SessionNotice } from './session';
import { StatusPanel } from './components/StatusPanel';
import { obsLinkLine, type ObsLinkLine } from './obsLink';
import { relayLinkFrom, type RelayLink } from './relayLink';
import { SettingsPanel } from './components/SettingsPanel';
import { CommandCenter } from './components/CommandCenter';
import { RemoteControlSection, RemoteSummary, useRemoteControl } from './components/RemoteControl';

/** Rejects with the agent's text when the settings were not stored. */
export type SaveSettings = (patch: Partial<AgentSettings>) => Promise<void>;

const NO_REFRESH_TOKEN = 'No refresh token available';

// One refresh_session, read for what it means to the session. The agent clears the pair when
// the service refused it, so a failure that leaves a token behind was not a refusal.
async function refreshOnce(): Promise<RefreshOutcome> {
  try {
    await invoke('refresh_session');
    return { kind: 'refreshed' };
  } catch (e) {
    const text = failureText(e);
    if (text.startsWith(SIGN_IN_NOT_STORED_PREFIX)) return { kind: 'not-stored', text };
    if (text === NO_REFRESH_TOKEN) return { kind: 'refused' };
    try {
      const stored = settingsFrom(await invoke<unknown>('get_settings'), DEFAULT_SETTINGS);
      if (stored.accessToken === '') return { kind: 'refused' };
    } catch (again) {
      console.error('[App] get_settings failed:', again);
    }
    console.error('[App] refresh_session failed:', e);
    return { kind: 'unreachable', text };
  }
}
export type ConnectObs = (host: string, port: number, password: string) => Promise<void>;

function resizeWindow(width: number): void {
  invoke('resize_window', { width, height: WINDOW_HEIGHT }).catch((e: unknown) =>
    console.error('[App] resize_window failed:', e),
  );
}

export default function App() {
  const [settings, setSettingsState] = useState<AgentSettings>(DEFAULT_SETTINGS);
  const [obsConnected, setObsConnected] = useState(false);
  const [relayConnected, setRelayConnected] = useState(false);
  const [obsLink, setObsLink] = useState<ObsLinkLine | null>(null);
  const [relayLink, setRelayLink] = useState<RelayLink | null>(null);
  const [reconnecting, setReconnecting] = useState(false);
  const [reconnectError, setReconnectError] = useState<string | null>(null);
  const [commandCenterOpen, setCommandCenterOpenState] = useState(false);
  const [userProfile, setUserProfile] = useState<UserProfile | null>(null);
  const [relayErrorCode, setRelayErrorCode] = useState<number | null>(null);
  const [versionNotice, setVersionNotice] = useState<VersionNotice | null>(null);
  // The pending sign-in link's question; the agent asks it only once it has checked the account.
  const [signInLink, setSignInLink] = useState<SignInLinkCheck | null>(null);
  const [sessionNotice, setSessionNotice] = useState<SessionNotice | null>(null);
  // The operating system the agent runs on; null until the shell has said.
  const [platformName, setPlatformName] = useState<string | null>(null);

  // The handlers below outlive renders (events, requests in flight), so they read the
  // latest values through refs rather than through stale closures.
  const settingsRef = useRef(settings);
  const commandCenterOpenRef = useRef(commandCenterOpen);

  const replaceSettings = useCallback((next: AgentSettings) => {
    settingsRef.current = next;
    setSettingsState(next);
  }, []);

  const setCommandCenterOpen = useCallback((open: boolean) => {
    commandCenterOpenRef.current = open;
    setCommandCenterOpenState(open);
  }, []);

  const dropProfile = useCallback(() => {
    setUserProfile(null);
    clearProfileCache(window.localStorage);
  }, []);

  const closeCommandCenterIfOpen = useCallback(() => {
    if (!commandCenterOpenRef.current) return;
    setCommandCenterOpen(false);
    resizeWindow(PANEL_WIDTH);
  }, [setCommandCenterOpen]);

  // Set once, below; the session handlers reach it through this ref.
  const keeperRef = useRef<SessionKeeper | null>(null);

  const expireSession = useCallback(() => {
    keeperRef.current?.reset();
    dropProfile();
    // A refusal belongs to the session that ended; it must not greet the next sign-in.
    setRelayErrorCode(null);
    const next = { ...settingsRef.current, accessToken: '', refreshToken: '' };
    replaceSettings(next);
    invoke('save_settings', { settings: next }).catch((e: unknown) => console.error('[App] save_settings failed:', e));
    invoke('disconnect_all').catch((e: unknown) => console.error('[App] disconnect_all failed:', e));
    closeCommandCenterIfOpen();
  }, [closeCommandCenterIfOpen, dropProfile, replaceSettings]);

  const fetchProfile = useCallback(
    async (token: string, backendUrl: string) => {
      const url = `${apiBase(backendUrl)}/user/profile`;
      console.info(`[App] fetchProfile → ${url}`);
      try {
        const response = await http({ method: 'GET', url, headers: { Authorization: `Bearer ${token}` } });
        console.info(`[App] fetchProfile ← ${response.status}`);
        // An answer that arrives after the user signed out must not bring the profile back.
        if (settingsRef.current.accessToken === '') return;
        if (response.status === 401) {
          expireSession();
          return;
        }
        if (!isSuccess(response.status)) {
          console.error(`[App] fetchProfile failed: ${response.status}`);
          return;
        }
        const profile = profileFromBody(JSON.parse(response.body));
        setUserProfile(profile);
        writeProfileCache(window.localStorage, profile, Date.now());
      } catch (e) {
        console.error('[App] fetchProfile error', e);
      }
    },
    [expireSession],
  );

  const onSave = useCallback<SaveSettings>(
    async (patch) => {
      const previous = settingsRef.current;
      const next = { ...previous, ...patch };
      replaceSettings(next);
      if (patch.accessToken !== undefined && patch.accessToken !== previous.accessToken) {
        // Another session, or none: the old one's refresh timing and notices are done with.
        keeperRef.current?.reset();
        setSessionNotice(null);
      }
      try {
        await invoke('save_settings', { settings: next });
      } catch (e) {
        console.error('[App] save_settings failed:', e);
        // The view that asked shows it.
        throw failureText(e);
      }
      if (patch.accessToken !== undefined && patch.accessToken !== '' && previous.accessToken === '') {
        void fetchProfile(patch.accessToken, next.sorvelBackendUrl);
      }
      if (patch.accessToken === '') {
        setRelayErrorCode(null);
        dropProfile();
        closeCommandCenterIfOpen();
      }
    },
    [closeCommandCenterIfOpen, dropProfile, fetchProfile, replaceSettings],
  );

  const onConnect = useCallback<ConnectObs>(async (host, port, password) => {
    try {
      await invoke('connect_obs', { host, port, password });
    } catch (e) {
      console.error('[App] connect_obs failed:', e);
    }
  }, []);

  const onDisconnectObs = useCallback(() => {
    invoke('disconnect_obs').catch((e: unknown) => console.error('[App] disconnect_obs failed:', e));
  }, []);

  const onToggleCommandCenter = useCallback(() => {
    const open = !commandCenterOpenRef.current;
    setCommandCenterOpen(open);
    resizeWindow(open ? COMMAND_CENTER_WIDTH : PANEL_WIDTH);
    // The keyboard focus leaves the column it hides for the button that opens it again.
    if (!open) document.getElementById('command-center-toggle')?.focus();
  }, [setCommandCenterOpen]);

  // "Reconnect" after a Disconnect: connect_relay connects the stored session again. A token the
  // service no longer takes comes back as its 1008, which renews the session as ever.
  const onReconnectRelay = useCallback(async () => {
    setReconnecting(true);
    setReconnectError(null);
    try {
      await invoke('connect_relay');
    } catch (e) {
      setReconnectError(typeof e === 'string' ? e : String(e));
    } finally {
      setReconnecting(false);
    }
  }, []);

  const askPendingSignInLink = useCallback(() => {
    invoke<unknown>('pending_sign_in_link')
      .then((answer) => setSignInLink(signInLinkCheckFrom(answer)))
      .catch((e: unknown) => console.error('[App] pending_sign_in_link failed:', e));
  }, []);

  const answerSignInLink = useCallback(
    (command: 'accept_sign_in_link' | 'reject_sign_in_link') => {
      setSignInLink(null);
      invoke(command).catch((e: unknown) => {
        console.error(`[App] ${command} failed:`, e);
        const text = failureText(e);
        if (text.startsWith(SIGN_IN_NOT_STORED_PREFIX)) setSessionNotice({ kind: 'not-stored', text });
        // The link may still be waiting (or have expired): show what the agent holds.
        askPendingSignInLink();
      });
    },
    [askPendingSignInLink],
  );

  useEffect(() => {
    const keeper = new SessionKeeper({
      refresh: refreshOnce,
      onNotice: setSessionNotice,
      onEnded: () => expireSession(),
    });
    keeperRef.current = keeper;
    return () => {
      keeper.reset();
      keeperRef.current = null;
    };
  }, [expireSession]);

  // Start-up: cached profile, settings, subscriptions. Runs once per page.
  useEffect(() => {
    let live = true;
    const cache = readProfileCache(window.localStorage);
    if (cache.profile) setUserProfile(cache.profile);

    invoke<unknown>('get_settings')
      .then((answer) => {
        if (!live) return;
        const loaded = settingsFrom(answer, DEFAULT_SETTINGS);
        replaceSettings(loaded);
        if (loaded.accessToken !== '' && (!cache.profile || isProfileStale(cache.fetchedAt, Date.now()))) {
          void fetchProfile(loaded.accessToken, loaded.sorvelBackendUrl);
        }
      })
      .catch((e: unknown) => console.error('[App] get_settings failed:', e));

    const handlers: Record<string, (payload: unknown) => void> = {
      'status-update': (payload) => {
        if (!isPlainObject(payload)) return;
        setObsConnected(payload.obsConnected === true);
        if (payload.relayConnected === true) setRelayErrorCode(null);
        setRelayConnected(payload.relayConnected === true);
      },
      'settings-updated': (payload) => {
        if (!isPlainObject(payload)) return;
        const previousToken = settingsRef.current.accessToken;
        const next = settingsFrom(payload, settingsRef.current);
        replaceSettings(next);
        if (previousToken === '' && next.accessToken !== '') {
          // A sign-in (an accepted link): the notices of an earlier session are done with.
          keeperRef.current?.reset();
          setSessionNotice(null);
        }
        // Tokens that arrive by event (an accepted sign-in link, a refresh) may belong to
        // another account, so the header's profile is loaded for them too.
        if (next.accessToken !== '' && next.accessToken !== previousToken) {
          void fetchProfile(next.accessToken, next.sorvelBackendUrl);
        }
      },
      'version-available': (payload) => {
        if (!isPlainObject(payload)) return;
        const text = (v: unknown) => (typeof v === 'string' ? v : '');
        setVersionNotice({
          version: text(payload.latest_version),
          macosLink: text(payload.macos_download_link),
          windowsLink: text(payload.windows_download_link),
        });
      },
      'relay-error': (payload) => {
        const code = isPlainObject(payload) ? payload.code : undefined;
        if (code === 1008) {
          keeperRef.current?.relayRefused();
        } else if (typeof code === 'number' && (RELAY_REFUSAL_CODES as readonly number[]).includes(code)) {
          setRelayErrorCode(code);
        }
      },
      'sign-in-link': (payload) => setSignInLink(signInLinkCheckFrom(payload)),
      'obs-link': (payload) => {
        const line = obsLinkLine(payload, Date.now());
        if (line) setObsLink(line);
      },
      'relay-link': (payload) => {
        const link = relayLinkFrom(payload, Date.now());
        if (!link) return;
        setRelayLink(link);
        setReconnectError(null);
      },
    };
    const subscriptions: Promise<Unlisten | null>[] = Object.entries(handlers).map(([event, handler]) =>
      listen(event, handler).catch((e: unknown) => {
        console.error(`[App] listen ${event} failed:`, e);
        return null;
      }),
    );
    askPendingSignInLink();
    platform()
      .then((name) => {
        if (live) setPlatformName(typeof name === 'string' ? name : null);
      })
      .catch((e: unknown) => console.error('[App] platform query failed:', e));

    return () => {
      live = false;
      for (const subscription of subscriptions) {
        void subscription.then((unlisten) => unlisten?.()).catch(() => undefined);
      }
    };
  }, [askPendingSignInLink, fetchProfile, replaceSettings]);

  const remoteControl = useRemoteControl();
  const signedIn = settings.accessToken !== '';
  const maxTargets = userProfile?.subscription?.status === 'active' ? 3 : 1;

  return (
    <div className="app">
      <Header
        userProfile={userProfile}
        obsConnected={obsConnected}
        relayConnected={relayConnected}
        platformName={platformName}
      />
      {/* One banner at a time: the question about a sign-in link comes first. */}
      {signInLink ? (
        <SignInLinkBanner
          check={signInLink}
          onAccept={() => answerSignInLink('accept_sign_in_link')}
          onIgnore={() => answerSignInLink('reject_sign_in_link')}
        />
      ) : sessionNotice !== null ? (
        <SessionBanner notice={sessionNotice} />
      ) : relayErrorCode !== null ? (
        <RelayErrorBanner
          code={relayErrorCode}
          versionNotice={versionNotice}
          platformName={platformName}
          signedIn={signedIn}
          onSignInAgain={expireSession}
        />
      ) : (
        versionNotice && <VersionBanner notice={versionNotice} platformName={platformName} />
      )}
      <StatusPanel
        obsConnected={obsConnected}
        relayConnected={relayConnected}
        obsLink={obsLink}
        relayLink={relayLink}
        signedIn={signedIn}
        reconnect={{ onReconnect: () => void onReconnectRelay(), running: reconnecting, error: reconnectError }}
        onTryObsNow={() =>
          void onConnect(settingsRef.current.obsHost, settingsRef.current.obsPort, settingsRef.current.obsPassword)
        }
      />
      {signedIn && <RemoteSummary model={remoteControl} />}
      <div className="columns">
        <div className="column column-left">
          <SettingsPanel
            settings={settings}
            obsConnected={obsConnected}
            onConnect={onConnect}
            onDisconnectObs={onDisconnectObs}
            onSave={onSave}
            commandCenterOpen={commandCenterOpen}
            onToggleCommandCenter={onToggleCommandCenter}
            userProfile={userProfile}
            relayBlocked={relayErrorCode === 403}
          />
          {signedIn && <RemoteControlSection model={remoteControl} />}
        </div>
        {signedIn && (
          <div className="column column-right" hidden={!commandCenterOpen} data-testid="command-center-column">
            <CommandCenter
              backendUrl={settings.sorvelBackendUrl}
              accessToken={settings.accessToken}
              onClose={onToggleCommandCenter}
              onUnauthorized={expireSession}
              maxTargets={maxTargets}
              open={commandCenterOpen}
            />
          </div>
        )}
      </div>
    </div>
  );
}

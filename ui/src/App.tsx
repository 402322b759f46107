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
import { KeyringNotice, RelayErrorBanner, SessionBanner, SignInLinkBanner, VersionBanner } from './components/Banners';
import { sessionEndedNotice, sessionRenewalNotice, type SessionNotice } from './session';
import { isNoKeyringFailure, onNoKeyring } from './keyring';
import { StatusPanel } from './components/StatusPanel';
import { obsLinkLine, type ObsLinkLine } from './obsLink';
import { relayLinkFrom, type RelayLink } from './relayLink';
import { SettingsPanel } from './components/SettingsPanel';
import { CommandCenter } from './components/CommandCenter';
import { RemoteControlSection, RemoteSummary, useRemoteControl } from './components/RemoteControl';
import { FindObsControl, ObsOfferBox, useObsFinder } from './components/ObsFinder';

/** Rejects with the agent's text when the settings were not stored. */
export type SaveSettings = (patch: Partial<AgentSettings>) => Promise<void>;

/**
 * After a 401: asks the agent to renew the session once. The fresh access token to retry with;
 * null when there is none to retry with (the renewal failed, or was refused and the session has
 * ended: the caller learns which from the settings).
 */
export type RenewAfterUnauthorized = () => Promise<string | null>;
export type ConnectObs = (host: string, port: number, password: string) => Promise<void>;

function resizeWindow(width: number): void {
  invoke('resize_window', { width, height: WINDOW_HEIGHT }).catch((e: unknown) =>
    console.error('[App] resize_window failed:', e),
  );
}

export default function App() {
  const [settings, setSettingsState] = useState<AgentSettings>(DEFAULT_SETTINGS);
  const [settingsLoaded, setSettingsLoaded] = useState(false);
  const [obsConnected, setObsConnected] = useState(false);
  const [relayConnected, setRelayConnected] = useState(false);
  const [obsLink, setObsLink] = useState<ObsLinkLine | null>(null);
  // The cause of the last "obs-link", for the offers that answer it.
  const [obsCause, setObsCause] = useState<string | null>(null);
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
  // No keyring on this computer: said once, until the user has read it.
  const [noKeyring, setNoKeyring] = useState<'shown' | 'read' | null>(null);
  const noticeNoKeyring = useCallback(() => setNoKeyring((now) => now ?? 'shown'), []);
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

  const expireSession = useCallback(() => {
    dropProfile();
    // A refusal belongs to the session that ended; it must not greet the next sign-in.
    setRelayErrorCode(null);
    const next = { ...settingsRef.current, accessToken: '', refreshToken: '' };
    replaceSettings(next);
    invoke('save_settings', { settings: next }).catch((e: unknown) => console.error('[App] save_settings failed:', e));
    invoke('disconnect_all').catch((e: unknown) => console.error('[App] disconnect_all failed:', e));
    closeCommandCenterIfOpen();
  }, [closeCommandCenterIfOpen, dropProfile, replaceSettings]);

  // One renewal for every request that met a 401 at about the same time (the profile and the
  // Command Center's two lists when the page opens after the token ran out).
  const renewing = useRef<Promise<string | null> | null>(null);
  const renewAfterUnauthorized = useCallback<RenewAfterUnauthorized>(() => {
    if (renewing.current) return renewing.current;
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
        stored = settingsFrom(await invoke<unknown>('get_settings'), settingsRef.current);
      } catch (e) {
        console.error('[App] get_settings failed:', e);
        return null;
      }
      // The agent clears the pair when the service refused the renewal: the session is over.
      if (stored.accessToken === '') {
        if (settingsRef.current.accessToken !== '') expireSession();
        return null;
      }
      if (stored.accessToken !== settingsRef.current.accessToken) replaceSettings(stored);
      // Not renewed (the service could not be reached): the session stays for the agent's retry.
      return renewed ? stored.accessToken : null;
    })();
    renewing.current = run;
    void run.finally(() => {
      renewing.current = null;
    });
    return run;
  }, [expireSession, replaceSettings]);

  const fetchProfile = useCallback(
    async (firstToken: string, backendUrl: string) => {
      const url = `${apiBase(backendUrl)}/user/profile`;
      try {
        let token = firstToken;
        let response;
        for (let attempt = 0; ; attempt++) {
          console.info(`[App] fetchProfile → ${url}`);
          response = await http({ method: 'GET', url, headers: { Authorization: `Bearer ${token}` } });
          console.info(`[App] fetchProfile ← ${response.status}`);
          // An answer that arrives after the user signed out must not bring the profile back.
          if (settingsRef.current.accessToken === '') return;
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
        setUserProfile(profile);
        writeProfileCache(window.localStorage, profile, Date.now());
      } catch (e) {
        console.error('[App] fetchProfile error', e);
      }
    },
    [renewAfterUnauthorized],
  );

  const onSave = useCallback<SaveSettings>(
    async (patch) => {
      const previous = settingsRef.current;
      const next = { ...previous, ...patch };
      replaceSettings(next);
      if (patch.accessToken !== undefined && patch.accessToken !== previous.accessToken) {
        // Another session, or none: the old one's notices are done with.
        setSessionNotice(null);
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
  // service no longer takes comes back as its 1008, which the agent renews.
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

  // The answer names the link the question was about: a newer one is asked about anew.
  const answerSignInLink = useCallback(
    (command: 'accept_sign_in_link' | 'reject_sign_in_link', id: number | null) => {
      setSignInLink(null);
      invoke(command, id === null ? {} : { id }).catch((e: unknown) => {
        console.error(`[App] ${command} failed:`, e);
        const text = failureText(e);
        if (isNoKeyringFailure(text)) noticeNoKeyring();
        else if (text.startsWith(SIGN_IN_NOT_STORED_PREFIX)) setSessionNotice({ kind: 'not-stored', text });
        // The link may still be waiting (or have expired): show what the agent holds.
        askPendingSignInLink();
      });
    },
    [askPendingSignInLink, noticeNoKeyring],
  );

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
        setSettingsLoaded(true);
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
          setSessionNotice(null);
        }
        if (previousToken !== '' && next.accessToken === '') {
          // The agent ended the session (its renewal was refused): what was shown of it goes.
          setRelayErrorCode(null);
          dropProfile();
          closeCommandCenterIfOpen();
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
      // 1008 needs nothing here: the agent renews the session itself.
      'relay-error': (payload) => {
        const code = isPlainObject(payload) ? payload.code : undefined;
        if (typeof code === 'number' && (RELAY_REFUSAL_CODES as readonly number[]).includes(code)) {
          // With a refresh token the agent renews the session itself, or announces its end.
          if (code === 403 && settingsRef.current.refreshToken !== '') return;
          setRelayErrorCode(code);
        }
      },
      'session-renewal': (payload) => {
        const notice = sessionRenewalNotice(payload);
        if (notice === undefined) return;
        // Renewed for this run on a computer without a keyring: the keyring notice says it.
        if (notice?.kind === 'not-stored' && isNoKeyringFailure(notice.text)) {
          noticeNoKeyring();
          return;
        }
        // An end the agent announced stays until it withdraws it.
        setSessionNotice((shown) => (shown?.kind === 'ended' ? shown : notice));
      },
      'session-ended': (payload) => {
        const notice = sessionEndedNotice(payload);
        if (notice === undefined) return;
        if (notice === null) {
          setSessionNotice((shown) => (shown?.kind === 'ended' ? null : shown));
          return;
        }
        setSessionNotice(notice);
        setRelayErrorCode(null);
        dropProfile();
        closeCommandCenterIfOpen();
      },
      'sign-in-link': (payload) => setSignInLink(signInLinkCheckFrom(payload)),
      'obs-link': (payload) => {
        const line = obsLinkLine(payload, Date.now());
        if (!line) return;
        setObsLink(line);
        // A retry's "connecting" keeps the last failure's cause, so its offer does not flicker.
        if (isPlainObject(payload) && payload.state !== 'connecting')
          setObsCause(typeof payload.cause === 'string' ? payload.cause : null);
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
    const unlistenNoKeyring = onNoKeyring(noticeNoKeyring);
    invoke<unknown>('keyring_status')
      .then((answer) => {
        if (live && isPlainObject(answer) && answer.available === false) noticeNoKeyring();
      })
      .catch((e: unknown) => console.error('[App] keyring_status failed:', e));
    platform()
      .then((name) => {
        if (live) setPlatformName(typeof name === 'string' ? name : null);
      })
      .catch((e: unknown) => console.error('[App] platform query failed:', e));

    return () => {
      live = false;
      unlistenNoKeyring();
      for (const subscription of subscriptions) {
        void subscription.then((unlisten) => unlisten?.()).catch(() => undefined);
      }
    };
  }, [askPendingSignInLink, closeCommandCenterIfOpen, dropProfile, fetchProfile, noticeNoKeyring, replaceSettings]);

  const remoteControl = useRemoteControl();
  const obsFinder = useObsFinder({ settingsLoaded, settings, obsConnected, obsCause, onSave, onConnect });
  const signedIn = settings.accessToken !== '';
  const maxTargets = userProfile?.subscription?.status === 'active' ? 3 : 1;

  return (
    <div className="app">
      <Header
        userProfile={signedIn ? userProfile : null}
        obsConnected={obsConnected}
        relayConnected={relayConnected}
        platformName={platformName}
      />
      {/* One banner at a time: the question about a sign-in link comes first. */}
      {signInLink ? (
        <SignInLinkBanner
          check={signInLink}
          onAccept={() => answerSignInLink('accept_sign_in_link', signInLink.id)}
          onIgnore={() => answerSignInLink('reject_sign_in_link', signInLink.id)}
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
      {noKeyring === 'shown' && <KeyringNotice onRead={() => setNoKeyring('read')} />}
      <StatusPanel
        obsConnected={obsConnected}
        relayConnected={relayConnected}
        obsLink={obsLink}
        obsOffer={<ObsOfferBox finder={obsFinder} />}
        relayLink={relayLink}
        signedIn={signedIn}
        relayRefused={relayErrorCode === 403}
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
            obsFinder={<FindObsControl finder={obsFinder} disabled={obsConnected} />}
          />
          {signedIn && <RemoteControlSection model={remoteControl} />}
        </div>
        {signedIn && (
          <div className="column column-right" hidden={!commandCenterOpen} data-testid="command-center-column">
            <CommandCenter
              backendUrl={settings.sorvelBackendUrl}
              accessToken={settings.accessToken}
              onClose={onToggleCommandCenter}
              onUnauthorized={renewAfterUnauthorized}
              maxTargets={maxTargets}
              open={commandCenterOpen}
            />
          </div>
        )}
      </div>
    </div>
  );
}

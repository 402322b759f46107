import { useEffect, useState } from 'react';
import { createAppController } from './appController';
import { startApp } from './agentEvents';
import { RELAY_FORBIDDEN } from './relayCodes';
import { createStore, useAppState } from './store';
import { Header } from './components/Header';
import { KeyringNotice, RelayErrorBanner, SessionBanner, SignInLinkBanner, VersionBanner } from './components/Banners';
import { StatusPanel } from './components/StatusPanel';
import { SettingsPanel } from './components/SettingsPanel';
import { CommandCenter } from './components/CommandCenter';
import { RemoteControlSection, RemoteSummary, useRemoteControl } from './components/RemoteControl';
import { FindObsControl, ObsOfferBox, useObsFinder } from './components/ObsFinder';

export default function App() {
  // One store and one controller per page: BridgeGate builds the page anew after a reconnection.
  const [store] = useState(createStore);
  const [app] = useState(() => createAppController(store));
  useEffect(() => startApp(store, app), [store, app]);
  const state = useAppState(store);
  const {
    settings,
    settingsLoaded,
    obsConnected,
    relayConnected,
    obsLink,
    obsCause,
    relayLink,
    reconnecting,
    reconnectError,
    commandCenterOpen,
    userProfile,
    relayErrorCode,
    versionNotice,
    signInLink,
    sessionNotice,
    noKeyring,
    platformName,
  } = state;
  const onSave = app.save;
  const onConnect = app.connectObs;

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
          onAccept={() => app.answerSignInLink('accept_sign_in_link', signInLink.id)}
          onIgnore={() => app.answerSignInLink('reject_sign_in_link', signInLink.id)}
        />
      ) : sessionNotice !== null ? (
        <SessionBanner notice={sessionNotice} />
      ) : relayErrorCode !== null ? (
        <RelayErrorBanner
          code={relayErrorCode}
          versionNotice={versionNotice}
          platformName={platformName}
          signedIn={signedIn}
          onSignInAgain={app.expireSession}
        />
      ) : (
        versionNotice && <VersionBanner notice={versionNotice} platformName={platformName} />
      )}
      {noKeyring === 'shown' && <KeyringNotice onRead={() => store.dispatch({ type: 'no-keyring-read' })} />}
      <StatusPanel
        obsConnected={obsConnected}
        relayConnected={relayConnected}
        obsLink={obsLink}
        obsOffer={<ObsOfferBox finder={obsFinder} />}
        relayLink={relayLink}
        signedIn={signedIn}
        relayRefused={relayErrorCode === RELAY_FORBIDDEN}
        reconnect={{ onReconnect: () => void app.reconnectRelay(), running: reconnecting, error: reconnectError }}
        onTryObsNow={() =>
          void onConnect(store.get().settings.obsHost, store.get().settings.obsPort, store.get().settings.obsPassword)
        }
      />
      {signedIn && <RemoteSummary model={remoteControl} />}
      <div className="columns">
        <div className="column column-left">
          <SettingsPanel
            settings={settings}
            obsConnected={obsConnected}
            onConnect={onConnect}
            onDisconnectObs={app.disconnectObs}
            onSave={onSave}
            commandCenterOpen={commandCenterOpen}
            onToggleCommandCenter={app.toggleCommandCenter}
            userProfile={userProfile}
            relayBlocked={relayErrorCode === RELAY_FORBIDDEN}
            obsFinder={<FindObsControl finder={obsFinder} disabled={obsConnected} />}
          />
          {signedIn && <RemoteControlSection model={remoteControl} />}
        </div>
        {signedIn && (
          <div className="column column-right" hidden={!commandCenterOpen} data-testid="command-center-column">
            <CommandCenter
              backendUrl={settings.sorvelBackendUrl}
              accessToken={settings.accessToken}
              onClose={app.toggleCommandCenter}
              onUnauthorized={app.renewAfterUnauthorized}
              maxTargets={maxTargets}
              open={commandCenterOpen}
            />
          </div>
        )}
      </div>
    </div>
  );
}

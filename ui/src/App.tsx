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
import { LoadingView } from './components/LoadingView';
import { QuitControl } from './components/QuitControl';
import { obsLineSaying } from './obsLink';
import { OBS_SERVER_OFF_LINE } from './obsFinder';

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
    trayHost,
  } = state;
  const onSave = app.save;
  const onConnect = app.connectObs;

  const remoteControl = useRemoteControl();
  const obsFinder = useObsFinder({ settingsLoaded, settings, obsConnected, obsCause, onSave, onConnect });
  const signedIn = settings.accessToken !== '';
  const maxTargets = userProfile?.subscription?.status === 'active' ? 3 : 1;

  // Until the agent has said how things stand, nothing that could be wrong is shown: no
  // signed-out form, no default OBS address, no "Disconnected" rows.
  if (!state.ready || (signedIn && !remoteControl.loaded)) return <LoadingView />;

  const twoColumns = signedIn;
  return (
    <div className={commandCenterOpen ? 'app command-center-open' : 'app'}>
      <Header
        userProfile={signedIn ? userProfile : null}
        obsConnected={obsConnected}
        relayConnected={relayConnected}
        platformName={platformName}
        quit={trayHost === false ? <QuitControl onQuit={app.quit} /> : null}
      />
      <main className="page-body">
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
          obsLink={obsFinder.serverOff && obsLink ? obsLineSaying(obsLink, OBS_SERVER_OFF_LINE) : obsLink}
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
        {/* The Command Center takes the columns' place rather than widening the window. */}
        <div className={twoColumns ? 'columns two' : 'columns one'}>
          <div className="column column-left" hidden={commandCenterOpen}>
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
              focusAfterSignIn={obsConnected ? 'command-center' : 'obs-host'}
            />
          </div>
          {signedIn && (
            <div className="column column-remote" hidden={commandCenterOpen}>
              <RemoteControlSection model={remoteControl} />
            </div>
          )}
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
      </main>
    </div>
  );
}

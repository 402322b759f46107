import { useEffect, useState } from 'react';
import { autostart } from '../bridge';
import { portFromText, savablePort, type AgentSettings, type UserProfile } from '../model';
import type { ConnectObs, SaveSettings } from '../App';
import { AccountSection } from './AccountSection';
import { SectionHeading } from './SectionHeading';

interface SettingsPanelProps {
  settings: AgentSettings;
  obsConnected: boolean;
  onConnect: ConnectObs;
  onDisconnectObs: () => void;
  onSave: SaveSettings;
  commandCenterOpen: boolean;
  onToggleCommandCenter: () => void;
  userProfile: UserProfile | null;
  relayBlocked: boolean;
}

export function SettingsPanel(props: SettingsPanelProps) {
  const { settings, obsConnected, onConnect, onDisconnectObs, onSave, commandCenterOpen } = props;
  const [host, setHost] = useState(settings.obsHost);
  const [portText, setPortText] = useState(String(settings.obsPort));
  const [obsPassword, setObsPassword] = useState(settings.obsPassword);
  const [launchOnStartup, setLaunchOnStartup] = useState(settings.launchOnStartup);

  // Every new settings value (answer, event, save, expiry) resets the fields.
  useEffect(() => {
    setHost(settings.obsHost);
    setPortText(String(settings.obsPort));
    setObsPassword(settings.obsPassword);
    setLaunchOnStartup(settings.launchOnStartup);
  }, [settings]);

  async function connect() {
    const typedHost = host;
    const typedPort = portText;
    const typedPassword = obsPassword;
    // Kept so the agent can reconnect at its next start; a port that could never be
    // valid is left out and the stored one stays.
    const port = savablePort(typedPort);
    await onSave({
      obsHost: typedHost,
      obsPassword: typedPassword,
      ...(port === null ? {} : { obsPort: port }),
    });
    await onConnect(typedHost, portFromText(typedPort), typedPassword);
  }

  function changeLaunchOnStartup(enabled: boolean) {
    setLaunchOnStartup(enabled);
    void onSave({ launchOnStartup: enabled });
    (enabled ? autostart.enable() : autostart.disable()).catch((e: unknown) =>
      console.error('[App] start at login could not be changed:', e),
    );
  }

  const signedIn = settings.accessToken !== '';
  return (
    <div className="settings-panel">
      <AccountSection settings={settings} userProfile={props.userProfile} onSave={onSave} />

      <section className="section" aria-label="OBS Settings">
        <SectionHeading>OBS Settings</SectionHeading>
        <div className="field-row">
          <label className="field field-host">
            <span className="field-label">Host</span>
            <input type="text" placeholder="localhost" value={host} onChange={(e) => setHost(e.target.value)} />
          </label>
          <label className="field field-port">
            <span className="field-label">Port</span>
            <input type="number" placeholder="4455" value={portText} onChange={(e) => setPortText(e.target.value)} />
          </label>
        </div>
        <label className="field">
          <span className="field-label">Password</span>
          <input
            type="password"
            placeholder="Leave empty if none"
            value={obsPassword}
            onChange={(e) => setObsPassword(e.target.value)}
          />
        </label>
        {obsConnected ? (
          <button type="button" className="quiet-button" onClick={onDisconnectObs}>
            Disconnect OBS
          </button>
        ) : (
          <button type="button" className="primary-button" onClick={() => void connect()}>
            Connect OBS
          </button>
        )}
      </section>

      {signedIn && !props.relayBlocked && (
        <section className="section" aria-label="Command Center">
          <SectionHeading>Command Center</SectionHeading>
          <div className="command-center-entry">
            <span className="muted">Manage who can control your OBS</span>
            <button
              type="button"
              className={commandCenterOpen ? 'entry-button open' : 'entry-button'}
              aria-pressed={commandCenterOpen}
              onClick={props.onToggleCommandCenter}
            >
              ⚙ Settings
            </button>
          </div>
        </section>
      )}

      <section className="section" aria-label="Preferences">
        <SectionHeading>Preferences</SectionHeading>
        <label className="check">
          <input type="checkbox" checked={launchOnStartup} onChange={(e) => changeLaunchOnStartup(e.target.checked)} />
          Launch on startup
        </label>
      </section>
    </div>
  );
}

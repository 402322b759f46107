import { useEffect, useRef, useState, type FormEvent, type ReactNode, type RefObject } from 'react';
import { autostart } from '../bridge';
import { failureText, obsFormErrors, plainFailure, portFromText, type AgentSettings, type UserProfile } from '../model';
import type { ConnectObs, SaveSettings } from '../actions';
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
  /** Below the connect button: finding OBS's own settings. */
  obsFinder?: ReactNode;
  /** Where the keyboard focus goes after a sign-in in the form: the next step, not "Sign out". */
  focusAfterSignIn?: 'obs-host' | 'command-center';
}

export function SettingsPanel(props: SettingsPanelProps) {
  const { settings, obsConnected, onConnect, onDisconnectObs, onSave, commandCenterOpen } = props;
  const [host, setHost] = useState(settings.obsHost);
  const [portText, setPortText] = useState(String(settings.obsPort));
  const [obsPassword, setObsPassword] = useState(settings.obsPassword);
  // Whether start at login is really on (the Run value, the desktop's autostart entry), asked of
  // the shell when the page loads and after each change; the stored preference only until then.
  const [launchOnStartup, setLaunchOnStartup] = useState(settings.launchOnStartup);
  const [autostartError, setAutostartError] = useState('');
  // The agent's word when a save asked for here was not stored, shown where it was asked for.
  const [obsSaveError, setObsSaveError] = useState('');
  const [preferencesSaveError, setPreferencesSaveError] = useState('');

  const hostField = useRef<HTMLInputElement>(null);
  const portField = useRef<HTMLInputElement>(null);
  const commandCenterToggle = useRef<HTMLButtonElement>(null);

  // The sign-in form goes with the focus in it: the focus moves on to the next step once the
  // signed-in view is there.
  const [focusAfterSignIn, setFocusAfterSignIn] = useState(false);
  const signedInNow = settings.accessToken !== '';
  useEffect(() => {
    if (!focusAfterSignIn || !signedInNow) return;
    setFocusAfterSignIn(false);
    const next = props.focusAfterSignIn === 'command-center' ? commandCenterToggle.current : null;
    (next ?? hostField.current)?.focus();
  }, [focusAfterSignIn, signedInNow, props.focusAfterSignIn]);

  // The Command Center closes: the focus goes back to the button that opened it.
  const wasOpen = useRef(commandCenterOpen);
  useEffect(() => {
    if (wasOpen.current && !commandCenterOpen) commandCenterToggle.current?.focus();
    wasOpen.current = commandCenterOpen;
  }, [commandCenterOpen]);

  // A field follows the stored value only when that value changes (a save, the agent's
  // event); unrelated settings changes, such as a token refresh, leave what was typed.
  const { obsHost, obsPort, obsPassword: storedPassword } = settings;
  useEffect(() => setHost(obsHost), [obsHost]);
  useEffect(() => setPortText(String(obsPort)), [obsPort]);
  useEffect(() => setObsPassword(storedPassword), [storedPassword]);
  useEffect(() => {
    let live = true;
    autostart
      .isEnabled()
      .then((enabled) => live && setLaunchOnStartup(enabled === true))
      .catch((e: unknown) => console.error('[App] start at login could not be asked:', e));
    return () => {
      live = false;
    };
  }, []);

  const errors = obsFormErrors(host, portText);

  async function connect(event?: FormEvent<HTMLFormElement>) {
    event?.preventDefault();
    if (obsConnected) return;
    const port = portFromText(portText);
    if (errors.host !== '' || port === null) {
      (errors.host !== '' ? hostField : portField).current?.focus();
      return;
    }
    const typedHost = host;
    const typedPassword = obsPassword;
    // Kept so the agent can reconnect at its next start; connecting does not depend on it.
    try {
      await onSave({ obsHost: typedHost, obsPort: port, obsPassword: typedPassword });
      setObsSaveError('');
    } catch (e) {
      setObsSaveError(saveFailureText(e));
    }
    await onConnect(typedHost, port, typedPassword);
  }

  function changeLaunchOnStartup(enabled: boolean) {
    setLaunchOnStartup(enabled);
    onSave({ launchOnStartup: enabled }).then(
      () => setPreferencesSaveError(''),
      (e: unknown) => setPreferencesSaveError(saveFailureText(e)),
    );
    (enabled ? autostart.enable() : autostart.disable())
      .then(
        () => setAutostartError(''),
        (e: unknown) => {
          console.error('[App] start at login could not be changed:', e);
          setAutostartError(saveFailureText(e));
        },
      )
      .then(() => autostart.isEnabled())
      .then(
        (now) => setLaunchOnStartup(now === true),
        (e: unknown) => console.error('[App] start at login could not be asked:', e),
      );
  }

  const signedIn = settings.accessToken !== '';
  return (
    <div className="settings-panel">
      <AccountSection
        settings={settings}
        userProfile={props.userProfile}
        onSave={onSave}
        sessionEnded={props.relayBlocked}
        onSignedIn={() => setFocusAfterSignIn(true)}
      />

      <section className="section" aria-label="OBS Settings">
        <SectionHeading>OBS Settings</SectionHeading>
        <form onSubmit={(e) => void connect(e)} noValidate aria-label="OBS connection">
          <div className="field-row">
            <CheckedField
              id="obs-host"
              className="field-host"
              label="Host"
              inputRef={hostField}
              value={host}
              error={errors.host}
              onChange={setHost}
            />
            <CheckedField
              id="obs-port"
              className="field-port"
              label="Port"
              inputRef={portField}
              value={portText}
              error={errors.port}
              onChange={setPortText}
              numeric
            />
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
          {obsSaveError !== '' && (
            <div className="error-box" role="alert">
              {obsSaveError}
            </div>
          )}
          {obsConnected ? (
            <button type="button" className="quiet-button" onClick={onDisconnectObs}>
              Disconnect OBS
            </button>
          ) : (
            <button type="submit" className="primary-button">
              Connect OBS
            </button>
          )}
        </form>
        {props.obsFinder}
      </section>

      {signedIn && !props.relayBlocked && (
        <section className="section" aria-label="Command Center">
          <SectionHeading>Command Center</SectionHeading>
          <div className="command-center-entry">
            <span className="muted">Manage who can control your OBS</span>
            <button
              type="button"
              id="command-center-toggle"
              ref={commandCenterToggle}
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
        {[preferencesSaveError, autostartError]
          .filter((text) => text !== '')
          .map((text) => (
            <div className="error-box" role="alert" key={text}>
              {text}
            </div>
          ))}
      </section>
    </div>
  );
}

function saveFailureText(failure: unknown): string {
  return plainFailure(failureText(failure), 'The settings could not be saved.');
}

interface CheckedFieldProps {
  id: string;
  className: string;
  label: string;
  inputRef: RefObject<HTMLInputElement | null>;
  value: string;
  error: string;
  onChange: (value: string) => void;
  numeric?: boolean;
}

// A required text field with its check's message beside it, tied to it for screen readers.
function CheckedField({ id, className, label, inputRef, value, error, onChange, numeric }: CheckedFieldProps) {
  const errorId = `${id}-error`;
  return (
    <div className={`field ${className}`}>
      <label className="field-label" htmlFor={id}>
        {label}
      </label>
      <input
        ref={inputRef}
        id={id}
        type="text"
        inputMode={numeric ? 'numeric' : undefined}
        required
        value={value}
        aria-invalid={error !== ''}
        aria-describedby={error !== '' ? errorId : undefined}
        onChange={(e) => onChange(e.target.value)}
      />
      {error !== '' && (
        <span className="field-error" id={errorId}>
          {error}
        </span>
      )}
    </div>
  );
}

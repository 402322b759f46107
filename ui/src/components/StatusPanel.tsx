import { useEffect, useState, type ReactNode } from 'react';
import { OBS_NOT_CONNECTED_TEXT, type ObsLinkLine } from '../obsLink';
import { offersReconnect, relayLinkText, type RelayLink } from '../relayLink';

interface StatusRowProps {
  label: string;
  sublabel: string;
  hint?: string | null;
  action?: ReactNode;
  /** Below the row's lines: an offer that answers what the row says. */
  extra?: ReactNode;
  connected: boolean;
}

export function StatusRow({ label, sublabel, hint = null, action = null, extra = null, connected }: StatusRowProps) {
  return (
    <div className="status-row" data-testid={`status-${label}`}>
      <div>
        <div className="status-label">{label}</div>
        <div className="status-sublabel" data-testid={`status-${label}-line`}>
          {sublabel}
        </div>
        {hint && (
          <div className="status-hint" data-testid={`status-${label}-hint`}>
            {hint}
          </div>
        )}
        {extra}
      </div>
      <div className="status-side">
        {action}
        <div className={connected ? 'status-state connected' : 'status-state'}>
          <span className="status-row-dot" />
          {connected ? 'Connected' : 'Disconnected'}
        </div>
      </div>
    </div>
  );
}

/** The relay row's "Reconnect": what it does and how its last try went. */
export interface RelayReconnect {
  onReconnect: () => void;
  running: boolean;
  /** Why the last try failed, in the agent's words; null when it did not fail. */
  error: string | null;
}

interface StatusPanelProps {
  obsConnected: boolean;
  relayConnected: boolean;
  obsLink?: ObsLinkLine | null;
  obsOffer?: ReactNode;
  relayLink?: RelayLink | null;
  signedIn?: boolean;
  reconnect?: RelayReconnect | null;
  /** The service refuses the session (403) while the agent keeps trying. */
  relayRefused?: boolean;
}

// The back-off counts down once a second while the row shows it.
function useNowWhileWaiting(link: RelayLink | null): number {
  const [now, setNow] = useState(() => Date.now());
  const waiting = link?.state === 'waiting';
  useEffect(() => {
    setNow(Date.now());
    if (!waiting) return undefined;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [waiting, link]);
  return now;
}

export function StatusPanel({
  obsConnected,
  relayConnected,
  obsLink = null,
  obsOffer = null,
  relayLink = null,
  signedIn = false,
  reconnect = null,
  relayRefused = false,
}: StatusPanelProps) {
  const now = useNowWhileWaiting(relayLink);
  const action =
    reconnect && offersReconnect(relayLink, signedIn) ? (
      <button type="button" className="status-action" disabled={reconnect.running} onClick={reconnect.onReconnect}>
        {reconnect.running ? 'Reconnecting…' : 'Reconnect'}
      </button>
    ) : null;
  const reconnectError = reconnect?.error && offersReconnect(relayLink, signedIn) ? reconnect.error : null;
  return (
    <div className="status-panel">
      <StatusRow
        label="OBS"
        sublabel={obsLink?.text ?? OBS_NOT_CONNECTED_TEXT}
        hint={obsLink?.hint}
        extra={obsOffer}
        connected={obsConnected}
      />
      <StatusRow
        label="Sorvel"
        sublabel={relayLinkText(relayLink, signedIn, now, relayRefused)}
        hint={reconnectError && `Could not reconnect: ${reconnectError}`}
        action={action}
        connected={relayConnected}
      />
    </div>
  );
}

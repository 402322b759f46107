import { OBS_NOT_CONNECTED_TEXT, type ObsLinkLine } from '../obsLink';

interface StatusRowProps {
  label: string;
  sublabel: string;
  hint?: string | null;
  connected: boolean;
}

export function StatusRow({ label, sublabel, hint = null, connected }: StatusRowProps) {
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
      </div>
      <div className={connected ? 'status-state connected' : 'status-state'}>
        <span className="status-row-dot" />
        {connected ? 'Connected' : 'Disconnected'}
      </div>
    </div>
  );
}

interface StatusPanelProps {
  obsConnected: boolean;
  relayConnected: boolean;
  obsLink?: ObsLinkLine | null;
}

export function StatusPanel({ obsConnected, relayConnected, obsLink = null }: StatusPanelProps) {
  return (
    <div className="status-panel">
      <StatusRow
        label="OBS"
        sublabel={obsLink?.text ?? OBS_NOT_CONNECTED_TEXT}
        hint={obsLink?.hint}
        connected={obsConnected}
      />
      <StatusRow label="Sorvel" sublabel="Relay" connected={relayConnected} />
    </div>
  );
}

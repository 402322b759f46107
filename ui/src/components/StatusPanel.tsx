interface StatusRowProps {
  label: string;
  sublabel: string;
  connected: boolean;
}

export function StatusRow({ label, sublabel, connected }: StatusRowProps) {
  return (
    <div className="status-row" data-testid={`status-${label}`}>
      <div>
        <div className="status-label">{label}</div>
        <div className="status-sublabel">{sublabel}</div>
      </div>
      <div className={connected ? 'status-state connected' : 'status-state'}>
        <span className="status-row-dot" />
        {connected ? 'Connected' : 'Disconnected'}
      </div>
    </div>
  );
}

export function StatusPanel({ obsConnected, relayConnected }: { obsConnected: boolean; relayConnected: boolean }) {
  return (
    <div className="status-panel">
      <StatusRow label="OBS" sublabel="WebSocket · localhost" connected={obsConnected} />
      <StatusRow label="Sorvel" sublabel="Relay" connected={relayConnected} />
    </div>
  );
}

// The Command Center's panel: who may control this OBS (Whitelist) and where the service may
// stream (StreamingTargets), over one set of service calls (useCommandCenterService).
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { StreamingTargets } from './commandCenter/StreamingTargets';
import { useCommandCenterService } from './commandCenter/useService';
import { Whitelist } from './commandCenter/Whitelist';

export { DROPDOWN_HIDE_DELAY_MS, SEARCH_DELAY_MS } from './commandCenter/Whitelist';
export { staleListText } from './commandCenter/useService';

interface CommandCenterProps {
  backendUrl: string;
  accessToken: string;
  onClose: () => void;
  /** After a 401: renews the session once; the token to retry with, or null. */
  onUnauthorized: () => Promise<string | null>;
  maxTargets?: number;
  /** Shown (the column is open): the keyboard focus moves into the panel as it opens. */
  open?: boolean;
}

export function CommandCenter({
  backendUrl,
  accessToken,
  onClose,
  onUnauthorized,
  maxTargets = 1,
  open = true,
}: CommandCenterProps) {
  const service = useCommandCenterService({ backendUrl, accessToken, onUnauthorized });
  // The one row, of either list, that asks "remove?".
  const [confirming, setConfirming] = useState<string | null>(null);
  const backButton = useRef<HTMLButtonElement>(null);

  // A panel that opens takes the keyboard focus on its first control.
  useEffect(() => {
    if (open) backButton.current?.focus();
  }, [open]);

  const confirm = { row: confirming, set: setConfirming };
  // Escape closes the panel, unless a part of it used the key (the search's list closes first).
  const escape = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === 'Escape' && !event.defaultPrevented) onClose();
  };
  return (
    <div className="command-center" onKeyDown={escape}>
      <div className="cc-heading">
        <button type="button" className="back-button" onClick={onClose} aria-label="Back" ref={backButton}>
          ←
        </button>
        <h2 className="section-title">Command Center Users</h2>
      </div>
      <div className="divider" />
      <p className="muted cc-intro">Users on this list can send commands to your OBS via the Command Center.</p>
      <Whitelist service={service} confirming={confirm} />
      <StreamingTargets service={service} confirming={confirm} maxTargets={maxTargets} />
    </div>
  );
}

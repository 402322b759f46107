import { useEffect, useRef, useState, type ReactNode } from 'react';
import { RECONNECTING, bridgeState, endedText, onBridgeState, type BridgeState } from '../bridge';

/**
 * Holds the page while its bridge to the agent is away: the controls are inert and covered, so
 * nothing shown passes for current. When the bridge is back, the page is built again, so that
 * it asks the agent for its state anew.
 */
export function BridgeGate({ children }: { children: ReactNode }) {
  const [state, setState] = useState<BridgeState>(bridgeState());
  const [round, setRound] = useState(0);
  const previous = useRef(state);
  useEffect(
    () =>
      onBridgeState((next) => {
        if (previous.current === 'reconnecting' && next === 'connected') setRound((r) => r + 1);
        previous.current = next;
        setState(next);
      }),
    [],
  );
  const away = state === 'reconnecting' || state === 'ended';
  return (
    <>
      <div key={round} className="bridge-content" inert={away} aria-busy={away}>
        {children}
      </div>
      {away && (
        <div className="bridge-away" role="alert" data-testid="bridge-away">
          <p>{state === 'ended' ? endedText() : RECONNECTING}</p>
        </div>
      )}
    </>
  );
}

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { RECONNECTING, bridgeState, endedText, onBridgeState, type BridgeState } from '../bridge';

/**
 * Holds the page while its bridge to the agent is away: the controls are inert and covered, so
 * nothing shown passes for current. When the bridge is back, the page is taken down and built
 * again, so that it asks the agent for its state anew.
 */
export function BridgeGate({ children }: { children: ReactNode }) {
  const [state, setState] = useState<BridgeState>(bridgeState());
  const [round, setRound] = useState(0);
  // Between taking the old page down and building the new one: the old one's subscriptions
  // end first (they end a task later), so the new one's are asked for afresh and get the
  // agent's replayed states.
  const [rebuilding, setRebuilding] = useState(false);
  const previous = useRef(state);
  useEffect(
    () =>
      onBridgeState((next) => {
        if (previous.current === 'reconnecting' && next === 'connected') setRebuilding(true);
        previous.current = next;
        setState(next);
      }),
    [],
  );
  useEffect(() => {
    if (!rebuilding) return;
    const timer = setTimeout(() => {
      setRound((r) => r + 1);
      setRebuilding(false);
    }, 0);
    return () => clearTimeout(timer);
  }, [rebuilding]);
  const away = state === 'reconnecting' || state === 'ended';
  return (
    <>
      {!rebuilding && (
        <div key={round} className="bridge-content" inert={away} aria-busy={away}>
          {children}
        </div>
      )}
      {away && (
        <div className="bridge-away" role="alert" data-testid="bridge-away">
          <p>{state === 'ended' ? endedText() : RECONNECTING}</p>
        </div>
      )}
    </>
  );
}

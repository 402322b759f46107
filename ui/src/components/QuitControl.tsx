// Quitting the agent from the page, for a desktop with no tray icon to quit from. Quitting ends
// remote control until the agent is started again, so the page asks first.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';

export const QUIT_BUTTON = 'Quit';
export const QUIT_QUESTION =
  'Quit Sorvel Agent? OBS can no longer be controlled remotely until you start Sorvel Agent again.';
export const QUIT_FAILED = 'Sorvel Agent could not be quit. Please try again.';

export function QuitControl({ onQuit }: { onQuit: () => Promise<void> }) {
  const [asking, setAsking] = useState(false);
  const [quitting, setQuitting] = useState(false);
  const [error, setError] = useState('');
  const button = useRef<HTMLButtonElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const wasAsking = useRef(false);

  // The question takes the keyboard focus on its harmless answer, and gives it back when it goes.
  useEffect(() => {
    if (asking) cancel.current?.focus();
    else if (wasAsking.current) button.current?.focus();
    wasAsking.current = asking;
  }, [asking]);

  const quit = async () => {
    setQuitting(true);
    setError('');
    try {
      await onQuit();
    } catch (e) {
      // The agent's reason is for the log; the user needs to know that it still runs.
      console.error('[App] quit failed:', e);
      setError(QUIT_FAILED);
      setQuitting(false);
    }
  };
  const escape = (event: KeyboardEvent) => {
    if (event.key !== 'Escape' || quitting) return;
    event.stopPropagation();
    setAsking(false);
  };

  return (
    <>
      <button
        type="button"
        className="quit-button"
        ref={button}
        aria-expanded={asking}
        onClick={() => setAsking(true)}
        onMouseDown={(e) => e.stopPropagation()}
      >
        {QUIT_BUTTON}
      </button>
      {asking && (
        <div
          className="quit-dialog"
          role="alertdialog"
          aria-label="Quit Sorvel Agent"
          aria-describedby="quit-question"
          onKeyDown={escape}
          onMouseDown={(e) => e.stopPropagation()}
        >
          <p id="quit-question">{QUIT_QUESTION}</p>
          {error !== '' && (
            <p className="error-text" role="alert">
              {error}
            </p>
          )}
          <div className="quit-actions">
            <button type="button" className="danger-button" disabled={quitting} onClick={() => void quit()}>
              {quitting ? 'Quitting…' : 'Quit Sorvel Agent'}
            </button>
            <button
              type="button"
              className="quiet-button small"
              ref={cancel}
              disabled={quitting}
              onClick={() => setAsking(false)}
            >
              Cancel
            </button>
          </div>
        </div>
      )}
    </>
  );
}

// Connecting OBS without copying its password: the page asks the agent for obs-websocket's own
// settings (find_obs), offers them in the OBS row and fills the OBS form from them.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge';
import type { AgentSettings } from '../model';
import {
  FIND_OBS_BUTTON,
  findObsAnswerFrom,
  isServerOff,
  OBS_FOUND_OFFER,
  OBS_NOT_FOUND,
  OBS_SERVER_OFF,
  obsOffer,
  USE_OBS_PASSWORD,
  type FindObsAnswer,
  type FoundObs,
  type ObsOffer,
} from '../obsFinder';
import type { ConnectObs, SaveSettings } from '../actions';

/** What the form says after "Find OBS on this computer" (a server that is off, the OBS row says). */
type FinderNote = 'not-found' | null;

export interface ObsFinder {
  offer: ObsOffer;
  note: FinderNote;
  /** OBS's settings say its WebSocket server is off, and nothing answers where the agent dials. */
  serverOff: boolean;
  finding: boolean;
  findAndConnect: () => Promise<void>;
  takeOffer: () => Promise<void>;
  dismissOffer: () => void;
}

interface FinderInput {
  /** False until the agent's settings have been read: before that no password is known. */
  settingsLoaded: boolean;
  settings: AgentSettings;
  obsConnected: boolean;
  obsCause: string | null;
  onSave: SaveSettings;
  onConnect: ConnectObs;
}

async function findObs(): Promise<FindObsAnswer | null> {
  try {
    return findObsAnswerFrom(await invoke<unknown>('find_obs'));
  } catch (e) {
    console.error('[App] find_obs failed:', e);
    return null;
  }
}

export function useObsFinder({
  settingsLoaded,
  settings,
  obsConnected,
  obsCause,
  onSave,
  onConnect,
}: FinderInput): ObsFinder {
  const [found, setFound] = useState<FindObsAnswer | null>(null);
  const [note, setNote] = useState<FinderNote>(null);
  const [finding, setFinding] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  const settingsRef = useRef(settings);
  settingsRef.current = settings;

  const ask = useCallback(async () => {
    const answer = await findObs();
    setFound(answer);
    return answer;
  }, []);

  // A first start (no password kept): whatever OBS's own settings say is worth offering.
  const askedAtStart = useRef(false);
  useEffect(() => {
    if (!settingsLoaded || askedAtStart.current) return;
    askedAtStart.current = true;
    if (settings.obsPassword === '') void ask();
  }, [ask, settings.obsPassword, settingsLoaded]);

  // OBS refused the password: its settings file may hold the one it wants. Nothing answers:
  // its settings may say that its server is off.
  useEffect(() => {
    if (obsCause === 'password-refused' || obsCause === 'not-running') void ask();
  }, [ask, obsCause]);

  // A note answers the last search; once OBS is connected it is no longer true.
  useEffect(() => {
    if (obsConnected) setNote(null);
  }, [obsConnected]);

  const applyFound = useCallback(
    async (obs: FoundObs, passwordOnly: boolean) => {
      setDismissed(true);
      setNote(null);
      const current = settingsRef.current;
      const host = passwordOnly ? current.obsHost : obs.host;
      const port = passwordOnly ? current.obsPort : obs.port;
      // Stored as "Connect OBS" stores what it connects with, so the agent reconnects at start.
      try {
        await onSave({ obsHost: host, obsPort: port, obsPassword: obs.password });
      } catch (e) {
        console.error('[App] the OBS settings could not be saved:', e);
      }
      await onConnect(host, port, obs.password);
    },
    [onConnect, onSave],
  );

  const findAndConnect = useCallback(async () => {
    setFinding(true);
    try {
      const answer = await ask();
      if (!answer?.found) {
        setNote('not-found');
        return;
      }
      await applyFound(answer, false);
    } finally {
      setFinding(false);
    }
  }, [ask, applyFound]);

  const offer = obsOffer({ found, storedPassword: settings.obsPassword, obsConnected, cause: obsCause, dismissed });
  const takeOffer = useCallback(async () => {
    if (offer) await applyFound(offer.found, offer.kind === 'use-password');
  }, [offer, applyFound]);

  const serverOff = isServerOff({
    found,
    cause: obsCause,
    obsConnected,
    host: settings.obsHost,
    port: settings.obsPort,
  });
  return { offer, note, serverOff, finding, findAndConnect, takeOffer, dismissOffer: () => setDismissed(true) };
}

/** In the OBS row: the settings found, or OBS's own password when it refused another. */
export function ObsOfferBox({ finder }: { finder: ObsFinder }) {
  const { offer } = finder;
  if (!offer) return null;
  const serverOff = !offer.found.enabled;
  return (
    <div className="obs-offer" role="group" aria-label="OBS's settings">
      {offer.kind === 'use-found' ? (
        <>
          <div>{OBS_FOUND_OFFER}</div>
          <div className="obs-offer-source">{offer.found.source}</div>
          {serverOff && <div className="obs-offer-advice">{OBS_SERVER_OFF}</div>}
          <div className="obs-offer-actions">
            <button type="button" className="status-action" onClick={() => void finder.takeOffer()}>
              Use them
            </button>
            <button type="button" className="status-action quiet" onClick={finder.dismissOffer}>
              Not now
            </button>
          </div>
        </>
      ) : (
        <div className="obs-offer-actions">
          <button type="button" className="status-action" onClick={() => void finder.takeOffer()}>
            {USE_OBS_PASSWORD}
          </button>
        </div>
      )}
    </div>
  );
}

/** In the OBS form: "Find OBS on this computer" and what it found out. */
export function FindObsControl({ finder, disabled }: { finder: ObsFinder; disabled: boolean }) {
  return (
    <div className="find-obs">
      <button
        type="button"
        className="quiet-button"
        disabled={disabled || finder.finding}
        onClick={() => void finder.findAndConnect()}
      >
        {FIND_OBS_BUTTON}
      </button>
      {finder.note && (
        <div className="find-obs-note" role="status">
          {OBS_NOT_FOUND}
        </div>
      )}
    </div>
  );
}

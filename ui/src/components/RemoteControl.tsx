import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen, type Unlisten } from '../bridge';
import {
  ABILITIES,
  activityFrom,
  COMPACT_ENTRIES,
  outcomeText,
  PRODUCER_ABILITIES,
  PROFILES,
  recentCount,
  remoteStateFrom,
  summaryText,
  timeText,
  type Ability,
  type Activity,
  type Profile,
  type RemoteState,
} from '../remoteControl';
import { SectionHeading } from './SectionHeading';

/** How often the summary is brought up to date while nothing new happens (it ages). */
export const SUMMARY_REFRESH_MS = 30_000;

export interface RemoteControlModel {
  state: RemoteState;
  activity: Activity | null;
  error: string | null;
  change: (patch: Partial<RemoteState>) => void;
  /** The agent has answered for its switches (or could not): until then they are not shown. */
  loaded: boolean;
}

const OFF: RemoteState = {
  paused: false,
  profile: 'full',
  protectStreamKey: false,
  protectFiles: false,
  protectCaptures: false,
  abilities: [],
};

/** The agent's switches and activity, kept current through its events. */
export function useRemoteControl(): RemoteControlModel {
  const [state, setState] = useState<RemoteState>(OFF);
  const [activity, setActivity] = useState<Activity | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const stateRef = useRef(state);

  const apply = useCallback((value: unknown) => {
    stateRef.current = remoteStateFrom(value, stateRef.current);
    setState(stateRef.current);
  }, []);

  // Asking also tells the agent that the page has seen the news: the next "activity"
  // event comes after this answer.
  const loadActivity = useCallback(() => {
    invoke<unknown>('get_activity')
      .then((answer) => setActivity(activityFrom(answer)))
      .catch((e: unknown) => console.error('[App] get_activity failed:', e));
  }, []);

  const loadState = useCallback(() => {
    invoke<unknown>('get_remote_control')
      .then(apply)
      .catch((e: unknown) => console.error('[App] get_remote_control failed:', e))
      .finally(() => setLoaded(true));
  }, [apply]);

  useEffect(() => {
    const subscriptions: Promise<Unlisten | null>[] = [
      listen('activity', loadActivity),
      listen('remote-control', apply),
    ].map((p) =>
      p.catch((e: unknown) => {
        console.error('[App] listen failed:', e);
        return null;
      }),
    );
    loadState();
    loadActivity();
    const timer = window.setInterval(loadActivity, SUMMARY_REFRESH_MS);
    return () => {
      window.clearInterval(timer);
      for (const s of subscriptions) void s.then((unlisten) => unlisten?.()).catch(() => undefined);
    };
  }, [apply, loadActivity, loadState]);

  const change = useCallback(
    (patch: Partial<RemoteState>) => {
      setError(null);
      apply({ ...stateRef.current, ...patch });
      invoke<unknown>('set_remote_control', patch)
        .then(apply)
        .catch((e: unknown) => {
          setError(String(e));
          loadState(); // show what the agent holds
        });
    },
    [apply, loadState],
  );

  return { state, activity, error, change, loaded };
}

/** The one line in the status area. */
export function RemoteSummary({ model }: { model: RemoteControlModel }) {
  const { activity, state } = model;
  const [now, setNow] = useState(() => Date.now());
  const recent = activity ? recentCount(activity, now) : { count: 0, nextChange: null };
  // Wakes up only when a listed request leaves the last 5 minutes.
  useEffect(() => {
    if (recent.nextChange === null) return undefined;
    const timer = window.setTimeout(() => setNow(Date.now()), Math.max(0, recent.nextChange - Date.now()) + 1);
    return () => window.clearTimeout(timer);
  }, [recent.nextChange]);
  return (
    <div className={state.paused ? 'remote-summary paused' : 'remote-summary'} data-testid="remote-summary">
      <span>{summaryText(recent.count)}</span>
      {state.paused && <span className="remote-paused-badge">Remote control paused</span>}
    </div>
  );
}

interface SwitchProps {
  label: string;
  hint: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}

function Switch({ label, hint, checked, onChange }: SwitchProps) {
  return (
    <label className="switch-row">
      <span className="switch-text">
        <span className="switch-label">{label}</span>
        <span className="switch-hint">{hint}</span>
      </span>
      <input type="checkbox" role="switch" checked={checked} onChange={(e) => onChange(e.target.checked)} />
    </label>
  );
}

export function RemoteControlSection({ model }: { model: RemoteControlModel }) {
  const { state, activity, error, change } = model;
  const [showAll, setShowAll] = useState(false);
  const entries = activity?.entries ?? [];
  const shown = showAll ? entries : entries.slice(0, COMPACT_ENTRIES);
  // The agent wants the set with the custom profile: the last one the page saw, or the producer's.
  const lastCustom = useRef<Ability[]>([]);
  useEffect(() => {
    if (state.profile === 'custom') lastCustom.current = state.abilities;
  }, [state.profile, state.abilities]);
  const choose = (profile: Profile) =>
    profile === 'custom'
      ? change({
          profile,
          abilities: lastCustom.current.length > 0 ? lastCustom.current : [...PRODUCER_ABILITIES],
        })
      : change({ profile });
  const tick = (ability: Ability, on: boolean) =>
    change({
      abilities: ABILITIES.map((a) => a.value).filter((a) => (a === ability ? on : state.abilities.includes(a))),
    });

  return (
    <section className="section remote-control" aria-label="Remote control">
      <SectionHeading>Remote control</SectionHeading>
      <Switch
        label="Pause remote control"
        hint="The service's requests are refused and never reach OBS"
        checked={state.paused}
        onChange={(paused) => change({ paused })}
      />
      <fieldset className="remote-profile">
        <legend className="switch-label">What the service may do</legend>
        {PROFILES.map((p) => (
          <label key={p.value} className="profile-row">
            <input
              type="radio"
              name="remote-profile"
              value={p.value}
              checked={state.profile === p.value}
              onChange={() => choose(p.value)}
            />
            <span className="switch-text">
              <span className="switch-label">{p.label}</span>
              <span className="switch-hint">{p.description}</span>
            </span>
          </label>
        ))}
      </fieldset>
      {state.profile === 'custom' && (
        <fieldset className="remote-profile remote-abilities">
          <legend className="switch-label">What Custom allows</legend>
          {ABILITIES.map((a) => (
            <label key={a.value} className="profile-row">
              <input
                type="checkbox"
                name="remote-ability"
                value={a.value}
                checked={state.abilities.includes(a.value)}
                onChange={(e) => tick(a.value, e.target.checked)}
              />
              <span className="switch-text">
                <span className="switch-label">{a.label}</span>
                <span className="switch-hint">{a.description}</span>
              </span>
            </label>
          ))}
        </fieldset>
      )}
      <Switch
        label="Protect the stream key"
        hint="The service can neither read nor change where OBS streams to, nor show a file that holds it"
        checked={state.protectStreamKey}
        onChange={(protectStreamKey) => change({ protectStreamKey })}
      />
      <Switch
        label="Protect files on this computer"
        hint="No source, filter, output, screenshot, hotkey or plugin call that reads, writes or deletes a file"
        checked={state.protectFiles}
        onChange={(protectFiles) => change({ protectFiles })}
      />
      <Switch
        label="Protect what this computer shows and hears"
        hint="No new screen, window, game, camera or audio capture, and no change to one"
        checked={state.protectCaptures}
        onChange={(protectCaptures) => change({ protectCaptures })}
      />
      {error !== null && (
        <div className="field-error" role="alert">
          {error}
        </div>
      )}

      <div className="remote-activity-head">
        <h3 className="section-title">Remote activity</h3>
        {entries.length > COMPACT_ENTRIES && (
          <button type="button" className="link-button" onClick={() => setShowAll(!showAll)}>
            {showAll ? 'Show fewer' : `Show all (${entries.length})`}
          </button>
        )}
      </div>
      {entries.length === 0 ? (
        <div className="faint">No remote requests yet</div>
      ) : (
        <ul className={showAll ? 'remote-activity all' : 'remote-activity'} aria-label="Remote activity">
          {shown.map((entry, i) => (
            <li key={`${entry.time}-${i}`} className={`remote-entry ${entry.outcome}`} data-testid="remote-entry">
              <span className="remote-time">{timeText(entry.time)}</span>
              <span className="remote-type">{entry.requestType}</span>
              <span className="remote-outcome">{outcomeText(entry)}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

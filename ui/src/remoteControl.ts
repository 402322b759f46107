// The remote control as the page sees it: the agent's switches and the list of the service's
// last requests. Only the time, the request type and the outcome of a request are ever kept
// here, whatever else an answer holds.

export type Outcome = 'answered' | 'failed' | 'blocked' | 'paused' | 'obs-down' | 'switching';
export const OUTCOMES: readonly Outcome[] = ['answered', 'failed', 'blocked', 'paused', 'obs-down', 'switching'];

export interface ActivityEntry {
  time: number; // milliseconds since 1970, when the request came
  requestType: string;
  outcome: Outcome;
  code?: number; // a failure's requestStatus code
  ability?: string; // a refusal's ability ("edit", "streamKey", …)
}

export interface Activity {
  entries: ActivityEntry[]; // newest first
  lastFiveMinutes: number;
  total: number;
  counts: Record<Outcome, number>;
}

export type Profile = 'full' | 'producer' | 'view';

/** The profiles in the order the page offers them, each with its one-line description. */
export const PROFILES: readonly { value: Profile; label: string; description: string }[] = [
  { value: 'full', label: 'Full control', description: 'The service may do anything OBS allows' },
  {
    value: 'producer',
    label: 'Producer',
    description: 'Switch scenes, sources, audio, media, stream and recording; change nothing of the setup',
  },
  { value: 'view', label: 'View only', description: "See OBS's state and previews; change nothing" },
];

export interface RemoteState {
  paused: boolean;
  profile: Profile;
  protectStreamKey: boolean;
  protectFiles: boolean;
  protectCaptures: boolean;
}

export const COMPACT_ENTRIES = 20;

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const count = (v: unknown): number => (typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : 0);

/** The agent's get_activity answer, reduced to what the list shows. */
export function activityFrom(value: unknown): Activity {
  const source = isObject(value) ? value : {};
  const entries: ActivityEntry[] = [];
  for (const item of Array.isArray(source.entries) ? source.entries : []) {
    if (!isObject(item)) continue;
    const { time, requestType, outcome, code, ability } = item;
    if (typeof time !== 'number' || typeof requestType !== 'string') continue;
    if (!OUTCOMES.includes(outcome as Outcome)) continue;
    const entry: ActivityEntry = { time, requestType, outcome: outcome as Outcome };
    if (outcome === 'failed' && typeof code === 'number') entry.code = code;
    if (outcome === 'blocked' && typeof ability === 'string' && /^[A-Za-z]{1,20}$/.test(ability))
      entry.ability = ability;
    entries.push(entry);
  }
  const counts = isObject(source.counts) ? source.counts : {};
  return {
    entries,
    lastFiveMinutes: count(source.lastFiveMinutes),
    total: count(source.total),
    counts: Object.fromEntries(OUTCOMES.map((o) => [o, count(counts[o])])) as Record<Outcome, number>,
  };
}

export function remoteStateFrom(value: unknown, previous: RemoteState): RemoteState {
  if (!isObject(value)) return previous;
  const flag = (key: 'paused' | 'protectStreamKey' | 'protectFiles' | 'protectCaptures') =>
    typeof value[key] === 'boolean' ? (value[key] as boolean) : previous[key];
  const profile = PROFILES.some((p) => p.value === value.profile) ? (value.profile as Profile) : previous.profile;
  return {
    paused: flag('paused'),
    profile,
    protectStreamKey: flag('protectStreamKey'),
    protectFiles: flag('protectFiles'),
    protectCaptures: flag('protectCaptures'),
  };
}

export function summaryText(lastFiveMinutes: number): string {
  return `${lastFiveMinutes} remote ${lastFiveMinutes === 1 ? 'request' : 'requests'} in the last 5 minutes`;
}

export function outcomeText(entry: ActivityEntry): string {
  switch (entry.outcome) {
    case 'answered':
      return 'Answered';
    case 'failed':
      return entry.code !== undefined ? `Failed (OBS code ${entry.code})` : 'Failed';
    case 'blocked':
      return entry.ability !== undefined ? `Refused: ${entry.ability} not allowed` : 'Refused';
    case 'paused':
      return 'Refused: paused';
    case 'obs-down':
      return 'Not answered: OBS not connected';
    case 'switching':
      return 'Refused: OBS was switching';
  }
}

export function timeText(time: number): string {
  return new Date(time).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

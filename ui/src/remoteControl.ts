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
  reason?: string; // what refused, in the page's words ('"Protect the stream key" is on')
}

export interface Activity {
  entries: ActivityEntry[]; // newest first
  lastFiveMinutes: number; // as the agent counted them when it answered
  answeredAt: number; // milliseconds since 1970, when the answer came
  total: number;
  counts: Record<Outcome, number>;
}

export type Profile = 'full' | 'producer' | 'view' | 'custom';

/** The profiles in the order the page offers them, each with its one-line description. */
export const PROFILES: readonly { value: Profile; label: string; description: string }[] = [
  { value: 'full', label: 'Full control', description: 'The service may do anything OBS allows' },
  {
    value: 'producer',
    label: 'Producer',
    description: 'Switch scenes, sources, audio, media, text, stream and recording; change nothing of the setup',
  },
  { value: 'view', label: 'View only', description: "See OBS's state and previews; change nothing" },
  { value: 'custom', label: 'Custom', description: 'Only what is ticked below' },
];

export type Ability =
  | 'state'
  | 'scenes'
  | 'sources'
  | 'audio'
  | 'media'
  | 'text'
  | 'stream'
  | 'record'
  | 'previews'
  | 'edit'
  | 'streamKey'
  | 'advanced';

/** The abilities a custom profile is made of, in the agent's order; the labels are the agent's own
 * words in its refusals. */
export const ABILITIES: readonly { value: Ability; label: string; description: string }[] = [
  {
    value: 'state',
    label: "See OBS's state",
    description: 'Scenes, sources, levels and status; never settings, paths or secrets',
  },
  {
    value: 'scenes',
    label: 'Switch scenes and transitions',
    description: 'Program and preview scene, transitions and studio mode',
  },
  {
    value: 'sources',
    label: 'Show, hide and arrange sources',
    description: 'Show, hide, lock, order and move sources; turn filters on and off',
  },
  { value: 'audio', label: 'Control audio', description: 'Mute, volume, balance, sync offset, monitoring and tracks' },
  { value: 'media', label: 'Play, pause and seek media', description: 'Play, pause, stop and seek media sources' },
  {
    value: 'text',
    label: 'Change text sources',
    description: 'What a text source says, its font and colours; refresh browser sources',
  },
  { value: 'stream', label: 'Start and stop the stream', description: 'Going live and ending the stream; captions' },
  { value: 'record', label: 'Record and replay', description: 'Recording, the replay buffer and the virtual camera' },
  { value: 'previews', label: 'See previews', description: 'Pictures of scenes and sources, sent to the service' },
  {
    value: 'edit',
    label: 'Change the setup',
    description: 'Add, rename and remove scenes, sources and filters; change their settings',
  },
  {
    value: 'streamKey',
    label: 'Read or change the stream key',
    description: 'Where OBS streams to, and the key for it',
  },
  {
    value: 'advanced',
    label: 'Everything else',
    description: 'Profiles, collections, outputs, hotkeys, plugins, and requests the agent does not know',
  },
];

/** What a custom profile starts from when it is first chosen: the producer's abilities. */
export const PRODUCER_ABILITIES: readonly Ability[] = [
  'state',
  'scenes',
  'sources',
  'audio',
  'media',
  'text',
  'stream',
  'record',
  'previews',
];

export interface RemoteState {
  paused: boolean;
  profile: Profile;
  protectStreamKey: boolean;
  protectFiles: boolean;
  protectCaptures: boolean;
  abilities: Ability[]; // the custom profile's, in ABILITIES' order; empty under the others
}

export const COMPACT_ENTRIES = 20;

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const count = (v: unknown): number => (typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : 0);

/** The agent's get_activity answer, reduced to what the list shows. */
export function activityFrom(value: unknown, answeredAt = Date.now()): Activity {
  const source = isObject(value) ? value : {};
  const entries: ActivityEntry[] = [];
  for (const item of Array.isArray(source.entries) ? source.entries : []) {
    if (!isObject(item)) continue;
    const { time, requestType, outcome, code, ability, reason } = item;
    if (typeof time !== 'number' || typeof requestType !== 'string') continue;
    if (!OUTCOMES.includes(outcome as Outcome)) continue;
    const entry: ActivityEntry = { time, requestType, outcome: outcome as Outcome };
    if (outcome === 'failed' && typeof code === 'number') entry.code = code;
    if (outcome === 'blocked' && typeof ability === 'string' && /^[A-Za-z]{1,20}$/.test(ability))
      entry.ability = ability;
    if (outcome === 'blocked' && typeof reason === 'string' && reason.length > 0 && reason.length <= 200)
      entry.reason = reason;
    entries.push(entry);
  }
  const counts = isObject(source.counts) ? source.counts : {};
  return {
    entries,
    lastFiveMinutes: count(source.lastFiveMinutes),
    answeredAt,
    total: count(source.total),
    counts: Object.fromEntries(OUTCOMES.map((o) => [o, count(counts[o])])) as Record<Outcome, number>,
  };
}

export function remoteStateFrom(value: unknown, previous: RemoteState): RemoteState {
  if (!isObject(value)) return previous;
  const flag = (key: 'paused' | 'protectStreamKey' | 'protectFiles' | 'protectCaptures') =>
    typeof value[key] === 'boolean' ? (value[key] as boolean) : previous[key];
  const profile = PROFILES.some((p) => p.value === value.profile) ? (value.profile as Profile) : previous.profile;
  // The agent names the abilities only with the custom profile; a name the page does not know is
  // left out, and a profile given without them has none.
  let abilities = previous.abilities;
  if (Array.isArray(value.abilities))
    abilities = ABILITIES.map((a) => a.value).filter((a) => (value.abilities as unknown[]).includes(a));
  else if ('profile' in value) abilities = [];
  return {
    paused: flag('paused'),
    profile,
    protectStreamKey: flag('protectStreamKey'),
    protectFiles: flag('protectFiles'),
    protectCaptures: flag('protectCaptures'),
    abilities: profile === 'custom' ? abilities : [],
  };
}

export const RECENT_WINDOW_MS = 5 * 60_000;

/**
 * The agent's count of the last 5 minutes as it stands at `now`: the listed requests that have
 * left the window since the agent answered are taken off. `nextChange` is when the next listed
 * one leaves (null: none will), so the count follows the clock without polling.
 */
export function recentCount(activity: Activity, now: number): { count: number; nextChange: number | null } {
  let left = 0;
  let nextChange: number | null = null;
  for (const { time } of activity.entries) {
    if (time <= activity.answeredAt - RECENT_WINDOW_MS) continue; // not in the agent's count
    if (time <= now - RECENT_WINDOW_MS) left += 1;
    else nextChange = Math.min(nextChange ?? Infinity, time + RECENT_WINDOW_MS);
  }
  return { count: Math.max(0, activity.lastFiveMinutes - left), nextChange };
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
    case 'blocked': {
      if (entry.reason !== undefined) return `Refused: ${entry.reason}`;
      const ability = ABILITIES.find((a) => a.value === entry.ability);
      return ability !== undefined ? `Refused: "${ability.label}" is not allowed` : 'Refused';
    }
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

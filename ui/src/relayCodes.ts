// The codes with which the service refuses the relay, named once for the whole page, and what
// the page says about each. A 1008 is not among them: the agent renews the session itself.

/** HTTP 403 on the relay's upgrade: the service does not let this session in. */
export const RELAY_FORBIDDEN = 403;
/** Close code: this version of the agent is too old for the service. */
export const RELAY_OUTDATED = 4000;
/** Close code: this version of the agent is blocked by the service. */
export const RELAY_BLOCKED = 4001;

export const RELAY_REFUSAL_CODES = [RELAY_FORBIDDEN, RELAY_OUTDATED, RELAY_BLOCKED] as const;
export type RelayRefusalCode = (typeof RELAY_REFUSAL_CODES)[number];

export function isRelayRefusalCode(code: unknown): code is RelayRefusalCode {
  return typeof code === 'number' && (RELAY_REFUSAL_CODES as readonly number[]).includes(code);
}

/** The refusals that only a newer agent gets past. */
export function refusalNeedsUpdate(code: number): boolean {
  return code === RELAY_OUTDATED || code === RELAY_BLOCKED;
}

export function relayRefusalText(code: number): string {
  switch (code) {
    case RELAY_FORBIDDEN:
      return 'Connection refused. The agent is not authorized to connect.';
    case RELAY_OUTDATED:
      return 'This version of the agent is outdated. Please update to continue.';
    case RELAY_BLOCKED:
      return 'This version of the agent has been blocked. Please update immediately.';
    default:
      return '';
  }
}

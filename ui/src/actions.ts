// What the page's views may ask of the app: the callbacks that App hands its parts. Kept apart
// from App so that a view imports them without importing App (imports point one way).
import type { AgentSettings } from './model';

/** Rejects with the agent's text when the settings were not stored. */
export type SaveSettings = (patch: Partial<AgentSettings>) => Promise<void>;

/**
 * After a 401: asks the agent to renew the session once. The fresh access token to retry with;
 * null when there is none to retry with (the renewal failed, or was refused and the session has
 * ended: the caller learns which from the settings).
 */
export type RenewAfterUnauthorized = () => Promise<string | null>;

export type ConnectObs = (host: string, port: number, password: string) => Promise<void>;

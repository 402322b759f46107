// A computer without a keyring (no Secret Service): the agent keeps the sign-in and the OBS
// password for this run only. Every save then fails the same way; the page says it once, in one
// place, instead of a box with the store's text at each action.

/** What the agent's failure texts carry when there is no keyring. */
export const NO_KEYRING_MARK = 'this computer has no keyring';

export const NO_KEYRING_TEXT =
  'This computer has no keyring to remember your sign-in and the OBS password, so both are needed again after Sorvel Agent restarts. To have them remembered, install a Secret Service such as GNOME Keyring or KWallet.';

export function isNoKeyringFailure(text: string): boolean {
  return text.includes(NO_KEYRING_MARK);
}

type Listener = () => void;
const listeners = new Set<Listener>();

/** A view met a failure that only says there is no keyring: the page's one notice shows it. */
export function reportNoKeyring(): void {
  for (const listener of listeners) listener();
}

export function onNoKeyring(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

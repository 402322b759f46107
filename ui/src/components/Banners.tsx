import { openLink, platform } from '../bridge';
import {
  SIGN_IN_LINK_REFUSED_TEXT,
  SIGN_IN_LINK_UNCHECKED_TEXT,
  type SignInLinkCheck,
  type VersionNotice,
} from '../model';
import { NO_KEYRING_TEXT } from '../keyring';
import { refusalNeedsUpdate, RELAY_FORBIDDEN, relayRefusalText } from '../relayCodes';
import { sessionNoticeText, type SessionNotice } from '../session';

export const PACKAGE_MANAGER_TEXT = 'Update Sorvel Agent through your package manager.';
export const SESSION_ENDED_TEXT = 'Your session has ended.';

/** The notice's download link for a platform; only Windows and macOS get one. */
function linkFor(notice: VersionNotice, name: string): string {
  if (name === 'windows') return notice.windowsLink;
  if (name === 'macos') return notice.macosLink;
  return '';
}

/** Whether the platform updates through packages rather than a downloaded installer. */
export function updatesThroughPackages(name: string | null): boolean {
  return name !== null && name !== '' && name !== 'windows' && name !== 'macos';
}

export async function downloadUpdate(notice: VersionNotice, knownPlatform: string | null = null): Promise<void> {
  let name = knownPlatform ?? '';
  if (knownPlatform === null) {
    try {
      name = await platform();
    } catch (e) {
      console.error('[Update] platform query failed:', e);
    }
  }
  const link = linkFor(notice, name);
  console.info('[Update] platform:', name, 'link:', link);
  if (!link) {
    console.warn('[Update] no download link available for platform:', name);
    return;
  }
  try {
    await openLink(link);
  } catch (e) {
    console.error('[Update] open failed:', e);
  }
}

interface UpdateActionProps {
  notice: VersionNotice | null;
  platformName: string | null;
}

// The way to a newer agent on this platform: a download, or a note where packages deliver it.
function UpdateAction({ notice, platformName }: UpdateActionProps) {
  if (updatesThroughPackages(platformName)) return <span className="banner-note">{PACKAGE_MANAGER_TEXT}</span>;
  if (notice === null) return null;
  return (
    <button type="button" className="banner-button" onClick={() => void downloadUpdate(notice, platformName)}>
      Download update
    </button>
  );
}

interface RelayErrorBannerProps {
  code: number;
  versionNotice: VersionNotice | null;
  platformName: string | null;
  signedIn: boolean;
  onSignInAgain: () => void;
}

export function RelayErrorBanner({
  code,
  versionNotice,
  platformName,
  signedIn,
  onSignInAgain,
}: RelayErrorBannerProps) {
  const sessionEnded = code === RELAY_FORBIDDEN && signedIn;
  const needsUpdate = refusalNeedsUpdate(code);
  return (
    <div className="banner banner-refusal" role="alert">
      <span>
        {relayRefusalText(code)}
        {sessionEnded && ` ${SESSION_ENDED_TEXT}`}
      </span>
      {sessionEnded && (
        <button type="button" className="banner-button" onClick={onSignInAgain}>
          Sign in again
        </button>
      )}
      {needsUpdate && <UpdateAction notice={versionNotice} platformName={platformName} />}
    </div>
  );
}

export function VersionBanner({ notice, platformName }: { notice: VersionNotice; platformName: string | null }) {
  return (
    <div className="banner banner-version">
      <span>Version {notice.version} is available.</span>
      <UpdateAction notice={notice} platformName={platformName} />
    </div>
  );
}

interface SignInLinkBannerProps {
  check: SignInLinkCheck;
  onAccept: () => void;
  onIgnore: () => void;
}

// A web page can open a link to anyone's account, so the question names it. <bdi> keeps a
// name written right to left from reordering the address beside it. A link the service refused
// cannot sign in (accepting it would only sign a working session out): it can only be dismissed.
export function SignInLinkBanner({ check, onAccept, onIgnore }: SignInLinkBannerProps) {
  const { account } = check;
  if (!account && check.problem === 'refused') {
    return (
      <div className="banner banner-sign-in-link" role="alertdialog" aria-label="Sign-in link">
        <span>{SIGN_IN_LINK_REFUSED_TEXT}</span>
        <span className="banner-actions">
          <button type="button" className="banner-button" onClick={onIgnore}>
            Dismiss
          </button>
        </span>
      </div>
    );
  }
  return (
    <div className="banner banner-sign-in-link" role="alertdialog" aria-label="Sign-in link">
      {account ? (
        <span>
          A sign-in link was opened for <bdi>{account.username}</bdi> (<bdi>{account.email}</bdi>). Sign in with it?
        </span>
      ) : (
        <span className="banner-warning">⚠ {SIGN_IN_LINK_UNCHECKED_TEXT}</span>
      )}
      <span className="banner-actions">
        <button type="button" className="banner-button" onClick={onAccept}>
          Sign in
        </button>
        <button type="button" className="banner-button banner-button-quiet" onClick={onIgnore}>
          Ignore
        </button>
      </span>
    </div>
  );
}

/** What the page knows about the session that the user should: it cannot be renewed now, it
 * could not be stored, or the service keeps refusing it. */
export function SessionBanner({ notice }: { notice: SessionNotice }) {
  return (
    <div className="banner banner-session" role="status" aria-label="Session">
      <span>{sessionNoticeText(notice)}</span>
    </div>
  );
}

/** This computer has no keyring: the sign-in and the OBS password last for this run only. */
export function KeyringNotice({ onRead }: { onRead: () => void }) {
  return (
    <div className="banner banner-keyring" role="status" aria-label="Keyring">
      <span>{NO_KEYRING_TEXT}</span>
      <button type="button" className="banner-button" onClick={onRead}>
        OK
      </button>
    </div>
  );
}

import { openLink, platform } from '../bridge';
import { relayRefusalText, type VersionNotice } from '../model';

export function RelayErrorBanner({ code }: { code: number }) {
  return (
    <div className="banner banner-refusal" role="alert">
      {relayRefusalText(code)}
    </div>
  );
}

export async function downloadUpdate(notice: VersionNotice): Promise<void> {
  let name = '';
  try {
    name = await platform();
  } catch (e) {
    console.error('[Update] platform query failed:', e);
  }
  const link = name === 'windows' ? notice.windowsLink : notice.macosLink;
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

export function VersionBanner({ notice }: { notice: VersionNotice }) {
  return (
    <div className="banner banner-version">
      <span>Version {notice.version} is available.</span>
      <button type="button" className="banner-button" onClick={() => void downloadUpdate(notice)}>
        Download update
      </button>
    </div>
  );
}

interface SignInLinkBannerProps {
  onAccept: () => void;
  onIgnore: () => void;
}

export function SignInLinkBanner({ onAccept, onIgnore }: SignInLinkBannerProps) {
  return (
    <div className="banner banner-sign-in-link" role="alertdialog" aria-label="Sign-in link">
      <span>A sign-in link was opened. Sign in with it?</span>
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

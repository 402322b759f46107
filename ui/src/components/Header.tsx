import { useEffect, useState, type MouseEvent, type ReactNode } from 'react';
import { agentVersion, startDragging, toggleMaximize } from '../bridge';
import { APP_TITLE, type UserProfile } from '../model';
import logo from '../assets/sorvel-symbol.png';

interface HeaderProps {
  userProfile: UserProfile | null;
  obsConnected: boolean;
  relayConnected: boolean;
  /** The operating system, once the shell has said; only macOS needs room for window buttons. */
  platformName?: string | null;
  /** Quitting, where no tray icon offers it. */
  quit?: ReactNode;
}

export function avatarLetter(profile: UserProfile | null): string {
  const name = profile?.username;
  return typeof name === 'string' && name !== '' ? name.charAt(0).toUpperCase() : '?';
}

function statusDotClass(obsConnected: boolean, relayConnected: boolean): string {
  if (obsConnected && relayConnected) return 'status-dot all';
  if (obsConnected || relayConnected) return 'status-dot some';
  return 'status-dot none';
}

// Only presses on the bar itself move the window; its title and logo let presses through
// (pointer-events: none), its controls do not.
function onBarMouseDown(event: MouseEvent<HTMLElement>): void {
  if (event.button !== 0 || event.target !== event.currentTarget) return;
  const action = event.detail === 2 ? toggleMaximize() : startDragging();
  action.catch((e: unknown) => console.error('[App] window move failed:', e));
}

export function Header({ userProfile, obsConnected, relayConnected, platformName = null, quit = null }: HeaderProps) {
  const allConnected = obsConnected && relayConnected;
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let shown = true;
    agentVersion()
      .then((v) => shown && typeof v === 'string' && setVersion(v))
      .catch((e: unknown) => console.error('[App] version query failed:', e));
    return () => {
      shown = false;
    };
  }, []);
  return (
    <header
      className={platformName === 'macos' ? 'header macos' : 'header'}
      data-testid="header"
      onMouseDown={onBarMouseDown}
    >
      <img className="header-logo" src={logo} width={22} height={22} alt="Sorvel" />
      <div className="header-title">
        <div className="header-product">{APP_TITLE}</div>
        {version && <div className="header-version">v{version}</div>}
      </div>
      <div className="header-spacer" />
      {userProfile && (
        <div className="header-user">
          {typeof userProfile.picture_url === 'string' && userProfile.picture_url !== '' ? (
            <img className="header-avatar" src={userProfile.picture_url} alt={userProfile.username ?? ''} />
          ) : (
            <div className="header-avatar header-avatar-letter">{avatarLetter(userProfile)}</div>
          )}
          <span className="header-username">{userProfile.username}</span>
        </div>
      )}
      <span
        className={statusDotClass(obsConnected, relayConnected)}
        role="status"
        aria-label={allConnected ? 'All connected' : 'Not all connected'}
      />
      {quit}
    </header>
  );
}

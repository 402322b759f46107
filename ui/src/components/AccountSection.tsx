import { isNoKeyringFailure, reportNoKeyring } from '../keyring';
import { useState, type FormEvent } from 'react';
import { invoke } from '../bridge';
import { failureText, plainFailure, type AgentSettings, type UserProfile } from '../model';
import type { SaveSettings } from '../actions';
import { SectionHeading } from './SectionHeading';
import { avatarLetter } from './Header';

interface AccountSectionProps {
  settings: AgentSettings;
  userProfile: UserProfile | null;
  onSave: SaveSettings;
  /** The service has refused the session (relay refusal 403). */
  sessionEnded?: boolean;
  /** The form signed in (its answer had tokens). */
  onSignedIn?: () => void;
}

interface LoginAnswer {
  accessToken: string;
  refreshToken: string;
}

export function AccountSection({
  settings,
  userProfile,
  onSave,
  sessionEnded = false,
  onSignedIn,
}: AccountSectionProps) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [loginError, setLoginError] = useState('');
  const [signingIn, setSigningIn] = useState(false);

  async function signIn(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    if (signingIn || !event.currentTarget.checkValidity()) return;
    setLoginError('');
    setSigningIn(true);
    try {
      const answer = await invoke<LoginAnswer>('login', { email, password });
      if (typeof answer?.accessToken !== 'string' || answer.accessToken === '') {
        throw new Error('The agent gave no access token');
      }
      onSave({
        accessToken: answer.accessToken,
        refreshToken: typeof answer.refreshToken === 'string' ? answer.refreshToken : '',
      }).catch((e: unknown) => setLoginError(plainFailure(failureText(e), 'The sign-in could not be stored.')));
      setEmail('');
      setPassword('');
      onSignedIn?.();
    } catch (e) {
      // Signed in for this run: the page's notice says why it will not outlive it.
      if (typeof e === 'string' && isNoKeyringFailure(e)) {
        reportNoKeyring();
        setEmail('');
        setPassword('');
        return;
      }
      // The agent's text says what went wrong (the service's message, or why it could not
      // be reached), so the user can tell a wrong password from a service that is down.
      setLoginError(e instanceof Error ? e.message : plainFailure(typeof e === 'string' ? e : '', 'Login failed'));
    } finally {
      setSigningIn(false);
    }
  }

  async function signOut() {
    try {
      await invoke('logout');
    } catch {
      // Signing out locally does not depend on the service.
    }
    try {
      await invoke('disconnect_all');
    } catch (e) {
      console.error('[App] disconnect_all failed:', e);
    }
    try {
      await onSave({ accessToken: '', refreshToken: '' });
      setLoginError('');
    } catch (e) {
      setLoginError(plainFailure(failureText(e), 'The sign-out could not be stored.'));
    }
  }

  const errorBox = loginError !== '' && (
    <div className="error-box" role="alert">
      {loginError}
    </div>
  );

  if (settings.accessToken !== '') {
    const name = userProfile?.username;
    const picture = userProfile?.picture_url;
    return (
      <section className="section account-card" aria-label="Sorvel Account">
        <div className="account-avatar">
          {typeof picture === 'string' && picture !== '' ? (
            <img src={picture} alt={name ?? ''} />
          ) : (
            <div className="account-avatar-letter">{avatarLetter(userProfile)}</div>
          )}
          {/* The dot says "connected": not while the service refuses the session. */}
          {!sessionEnded && <span className="account-avatar-dot" data-testid="account-connected-dot" />}
        </div>
        <div className="account-text">
          <div className="account-welcome">{sessionEnded ? 'Session ended' : 'Signed in as'}</div>
          <div className="account-name">{typeof name === 'string' && name !== '' ? name : '—'}</div>
          {typeof userProfile?.email === 'string' && userProfile.email !== '' && (
            <div className="account-email">{userProfile.email}</div>
          )}
        </div>
        <button type="button" className="text-button" onClick={() => void signOut()}>
          Sign out
        </button>
        {errorBox && <div className="account-card-error">{errorBox}</div>}
      </section>
    );
  }

  return (
    <section className="section" aria-label="Sorvel Account">
      <SectionHeading>Sorvel Account</SectionHeading>
      <form onSubmit={(e) => void signIn(e)}>
        <label className="field">
          <span className="field-label">Email</span>
          <input
            type="email"
            required
            placeholder="you@example.com"
            autoComplete="username"
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
        </label>
        <label className="field">
          <span className="field-label">Password</span>
          <input
            type="password"
            required
            placeholder="Password"
            autoComplete="current-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        {/* The slot keeps its height, so an error does not move the button under the pointer. */}
        <div className="login-error-slot">{errorBox}</div>
        <button type="submit" className="primary-button" disabled={signingIn}>
          {signingIn ? 'Signing in…' : 'Sign in'}
        </button>
      </form>
    </section>
  );
}

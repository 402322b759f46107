import { useCallback, useEffect, useRef, useState, type FormEvent, type MouseEvent } from 'react';
import { http, type HttpResponse } from '../bridge';
import {
  apiBase,
  failureText,
  isSuccess,
  isTargetActive,
  listFromBody,
  messageFromBody,
  normalizeUser,
  OFFERED_PLATFORMS,
  plainFailure,
  platformButtonColor,
  withAlpha,
  type StreamingTarget,
  type WhitelistUser,
} from '../model';
import { PlatformBadge } from './PlatformBadge';

export const SEARCH_DELAY_MS = 400;
export const DROPDOWN_HIDE_DELAY_MS = 150;
const SELECT_PLATFORM_TEXT = 'Please select a platform';

/** What the user reads when a request failed: the service's message, else the fallback. */
function refusalText(response: HttpResponse, fallback: string): string {
  return plainFailure(messageFromBody(response.body), fallback);
}

interface CommandCenterProps {
  backendUrl: string;
  accessToken: string;
  onClose: () => void;
  /** After a 401: renews the session once; the token to retry with, or null. */
  onUnauthorized: () => Promise<string | null>;
  maxTargets?: number;
}

function RefreshButton({ loading, onClick, label }: { loading: boolean; onClick: () => void; label: string }) {
  return (
    <button type="button" className="refresh-button" disabled={loading} onClick={onClick} aria-label={label}>
      <span className={loading ? 'refresh-glyph spinning' : 'refresh-glyph'}>↻</span> Refresh
    </button>
  );
}

interface ConfirmRemovalProps {
  question: string;
  action: string;
  busyAction: string;
  busy: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

// Asks once before a removal. "Cancel" takes the place of the button that asked, and the
// second click of a double click (detail 2) is ignored, so a double click never confirms.
function ConfirmRemoval({ question, action, busyAction, busy, onConfirm, onCancel }: ConfirmRemovalProps) {
  const single = (run: () => void) => (event: MouseEvent<HTMLButtonElement>) => {
    if (event.detail <= 1) run();
  };
  return (
    <span className="confirm-removal">
      <span className="confirm-question">{question}</span>
      <button type="button" className="danger-button" disabled={busy} onClick={single(onConfirm)}>
        {busy ? busyAction : action}
      </button>
      <button type="button" className="quiet-button small" disabled={busy} onClick={single(onCancel)}>
        Cancel
      </button>
    </span>
  );
}

export function CommandCenter({
  backendUrl,
  accessToken,
  onClose,
  onUnauthorized,
  maxTargets = 1,
}: CommandCenterProps) {
  const [whitelist, setWhitelist] = useState<WhitelistUser[]>([]);
  const [whitelistLoading, setWhitelistLoading] = useState(false);
  const [searchText, setSearchText] = useState('');
  const [searchResults, setSearchResults] = useState<WhitelistUser[]>([]);
  const [searching, setSearching] = useState(false);
  const [searchError, setSearchError] = useState('');
  const [dropdownShown, setDropdownShown] = useState(false);
  const [targets, setTargets] = useState<StreamingTarget[]>([]);
  const [targetsLoading, setTargetsLoading] = useState(false);
  const [formOpen, setFormOpen] = useState(false);
  const [selectedPlatform, setSelectedPlatform] = useState('');
  const [streamKey, setStreamKey] = useState('');
  const [customUrl, setCustomUrl] = useState('');
  const [customUrlShown, setCustomUrlShown] = useState(false);
  const [formError, setFormError] = useState('');
  const [saving, setSaving] = useState(false);
  const [revealedKeys, setRevealedKeys] = useState<ReadonlySet<string>>(new Set());
  // The one row that asks "remove?" and the rows whose request is running, by list and uuid.
  const [confirming, setConfirming] = useState<string | null>(null);
  const [busyRows, setBusyRows] = useState<ReadonlySet<string>>(new Set());
  const [addingUser, setAddingUser] = useState<string | null>(null);
  const [whitelistNotice, setWhitelistNotice] = useState('');
  const [targetsNotice, setTargetsNotice] = useState('');

  const pendingSearch = useRef<ReturnType<typeof setTimeout> | null>(null);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Requests use the newest token and address without reloading the lists.
  const connection = useRef({ backendUrl, accessToken, onUnauthorized });
  connection.current = { backendUrl, accessToken, onUnauthorized };

  const send = useCallback(
    (method: string, path: string, body?: unknown, freshToken?: string): Promise<HttpResponse> => {
      const { backendUrl: url, accessToken: current } = connection.current;
      const token = freshToken ?? current;
      return http({
        method,
        url: `${apiBase(url)}${path}`,
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
        body: body === undefined ? null : JSON.stringify(body),
      });
    },
    [],
  );

  // Loads one list. A refused load keeps what is shown: an empty list would claim that
  // nobody may control OBS, or that no target exists.
  const loadList = useCallback(
    async <T,>(
      path: string,
      tag: string,
      setLoading: (b: boolean) => void,
      apply: (items: unknown[]) => T[],
      set: (items: T[]) => void,
    ) => {
      setLoading(true);
      try {
        let response = await send('GET', path);
        if (response.status === 401) {
          // Renewed once, then tried once more; only a refused renewal ends the session.
          const token = await connection.current.onUnauthorized();
          if (token === null) return;
          response = await send('GET', path, undefined, token);
        }
        if (!isSuccess(response.status)) {
          console.error(tag, response.status);
          return;
        }
        set(apply(listFromBody(response.body)));
      } catch (e) {
        console.error(tag, e);
      } finally {
        setLoading(false);
      }
    },
    [send],
  );

  const fetchWhitelist = useCallback(
    () =>
      loadList(
        '/user/obs-agent/whitelist',
        '[CommandCenter] fetchWhitelist',
        setWhitelistLoading,
        (items) => items.map(normalizeUser),
        setWhitelist,
      ),
    [loadList],
  );

  const fetchTargets = useCallback(
    () =>
      loadList(
        '/user/profile/streaming/targets',
        '[CommandCenter] fetchTargets',
        setTargetsLoading,
        (items) => items as StreamingTarget[],
        setTargets,
      ),
    [loadList],
  );

  useEffect(() => {
    void fetchWhitelist();
    void fetchTargets();
  }, [fetchWhitelist, fetchTargets]);

  useEffect(
    () => () => {
      if (pendingSearch.current !== null) clearTimeout(pendingSearch.current);
      if (hideTimer.current !== null) clearTimeout(hideTimer.current);
    },
    [],
  );

  function cancelPendingSearch() {
    if (pendingSearch.current !== null) clearTimeout(pendingSearch.current);
    pendingSearch.current = null;
  }

  async function runSearch(text: string) {
    pendingSearch.current = null;
    setSearching(true);
    setDropdownShown(true);
    try {
      const response = await send('POST', '/user/public/search', {
        filters: [{ field: 'username', mode: 'like', value: text }],
      });
      if (!isSuccess(response.status)) throw new Error(`HTTP ${response.status}`);
      setSearchResults(listFromBody(response.body).map(normalizeUser));
    } catch (e) {
      setSearchError(plainFailure(failureText(e), 'Search failed'));
      setSearchResults([]);
    } finally {
      setSearching(false);
    }
  }

  function changeSearch(text: string) {
    setSearchText(text);
    setSearchError('');
    setWhitelistNotice('');
    cancelPendingSearch();
    if (text.trim() === '') {
      setSearchResults([]);
      setDropdownShown(false);
      return;
    }
    pendingSearch.current = setTimeout(() => void runSearch(text), SEARCH_DELAY_MS);
  }

  async function addToWhitelist(user: WhitelistUser) {
    // A listed user is marked in the results and not sent again; one add runs at a time.
    if (addingUser !== null || whitelist.some((u) => u.uuid === user.uuid)) return;
    setAddingUser(user.uuid);
    setWhitelistNotice('');
    try {
      const response = await send('POST', '/user/obs-agent/whitelist', { user_id: user.uuid });
      if (isSuccess(response.status)) {
        setWhitelist((list) => (list.some((u) => u.uuid === user.uuid) ? list : [...list, user]));
      } else {
        console.error('[CommandCenter] add', response.status);
        setWhitelistNotice(refusalText(response, `Could not add ${user.username}. Please try again.`));
      }
    } catch (e) {
      console.error('[CommandCenter] add', e);
      setWhitelistNotice(plainFailure(failureText(e), `Could not add ${user.username}. Please try again.`));
    } finally {
      setAddingUser(null);
    }
    cancelPendingSearch();
    setSearchText('');
    setSearchResults([]);
    setDropdownShown(false);
  }

  function setRowBusy(row: string, busy: boolean) {
    setBusyRows((rows) => {
      const next = new Set(rows);
      if (busy) next.add(row);
      else next.delete(row);
      return next;
    });
  }

  // A 404 means the entry is gone already, so it is dropped like a removal that succeeded.
  async function removeFromList(
    row: string,
    path: string,
    tag: string,
    drop: () => void,
    fail: (text: string) => void,
    fallback: string,
  ) {
    setRowBusy(row, true);
    fail('');
    try {
      const response = await send('DELETE', path);
      if (isSuccess(response.status) || response.status === 404) drop();
      else {
        console.error(tag, response.status);
        fail(refusalText(response, fallback));
      }
    } catch (e) {
      console.error(tag, e);
      fail(plainFailure(failureText(e), fallback));
    } finally {
      setRowBusy(row, false);
      setConfirming((current) => (current === row ? null : current));
    }
  }

  const removeFromWhitelist = (user: WhitelistUser) =>
    removeFromList(
      `user:${user.uuid}`,
      `/user/obs-agent/whitelist/${encodeURIComponent(user.uuid)}`,
      '[CommandCenter] remove',
      () => setWhitelist((list) => list.filter((u) => u.uuid !== user.uuid)),
      setWhitelistNotice,
      `Could not remove ${user.username}. Please try again.`,
    );

  const deleteTarget = (target: StreamingTarget) =>
    removeFromList(
      `target:${target.uuid}`,
      `/user/profile/streaming/target/${encodeURIComponent(target.uuid)}`,
      '[CommandCenter] deleteTarget',
      () => setTargets((list) => list.filter((t) => t.uuid !== target.uuid)),
      setTargetsNotice,
      `Could not delete the ${String(target.name ?? '')} target. Please try again.`,
    );

  async function addTarget(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    if (saving || !event.currentTarget.checkValidity()) return;
    if (selectedPlatform === '') {
      setFormError(SELECT_PLATFORM_TEXT);
      return;
    }
    setFormError('');
    setSaving(true);
    try {
      const response = await send('POST', '/user/profile/streaming/target', {
        streaming_platform: selectedPlatform.trim().toLowerCase(),
        custom_base_url: customUrl.trim(),
        stream_key: streamKey.trim(),
      });
      if (!isSuccess(response.status)) throw new Error(refusalText(response, `HTTP ${response.status}`));
      await fetchTargets();
      setFormOpen(false);
      setSelectedPlatform('');
      setStreamKey('');
      setCustomUrl('');
      setCustomUrlShown(false);
    } catch (e) {
      setFormError(plainFailure(failureText(e), 'Failed to add target'));
    } finally {
      setSaving(false);
    }
  }

  function toggleKeyVisibility(uuid: string) {
    setRevealedKeys((keys) => {
      const next = new Set(keys);
      if (!next.delete(uuid)) next.add(uuid);
      return next;
    });
  }

  const registered = new Set(targets.map((t) => String(t.name ?? '').toLowerCase()));
  const openPlatforms = OFFERED_PLATFORMS.filter((p) => !registered.has(p.id));
  const belowLimit = targets.length < maxTargets;

  return (
    <div className="command-center">
      <div className="cc-heading">
        <button type="button" className="back-button" onClick={onClose} aria-label="Back">
          ←
        </button>
        <h2 className="section-title">Command Center Users</h2>
      </div>
      <div className="divider" />
      <p className="muted cc-intro">Users on this list can send commands to your OBS via the Command Center.</p>

      <div className="search">
        <span className="search-glyph" aria-hidden="true">
          🔍
        </span>
        <input
          type="text"
          className="search-input"
          placeholder="Search username to add…"
          value={searchText}
          onChange={(e) => changeSearch(e.target.value)}
          onFocus={() => {
            if (hideTimer.current !== null) clearTimeout(hideTimer.current);
            if (searchResults.length > 0) setDropdownShown(true);
          }}
          onBlur={() => {
            hideTimer.current = setTimeout(() => setDropdownShown(false), DROPDOWN_HIDE_DELAY_MS);
          }}
        />
        {dropdownShown && (
          <div className="search-dropdown" role="listbox" aria-label="Search results">
            {searching ? (
              <div className="search-note">Searching…</div>
            ) : searchError !== '' ? (
              <div className="search-note error-text">{searchError}</div>
            ) : (
              searchResults.length === 0 && <div className="search-note">No users found</div>
            )}
            {searchResults.map((user, index) => {
              const listed = whitelist.some((u) => u.uuid === user.uuid);
              return (
                <div
                  key={`${user.uuid}-${index}`}
                  role="option"
                  aria-selected={false}
                  aria-disabled={listed || addingUser !== null}
                  className={listed ? 'search-result listed' : 'search-result'}
                  // Pressing adds at once, before the field's blur hides the list.
                  onMouseDown={(e) => {
                    e.preventDefault();
                    void addToWhitelist(user);
                  }}
                >
                  {user.username}
                  {listed && <span className="search-result-mark">✓ On your list</span>}
                </div>
              );
            })}
          </div>
        )}
      </div>

      {whitelistNotice !== '' && (
        <div className="error-text list-notice" role="alert">
          {whitelistNotice}
        </div>
      )}
      <div className="list" aria-label="Whitelist">
        {whitelistLoading && <div className="muted">Loading…</div>}
        {!whitelistLoading && whitelist.length === 0 && <div className="muted">No users added yet.</div>}
        {whitelist.map((user, index) => {
          const row = `user:${user.uuid}`;
          return (
            <div className="list-row" key={`${user.uuid}-${index}`} data-testid="whitelist-row">
              <span aria-hidden="true">👤</span>
              <span className="list-name">{user.username}</span>
              {confirming === row ? (
                <ConfirmRemoval
                  question="Remove from the list?"
                  action="Remove"
                  busyAction="Removing…"
                  busy={busyRows.has(row)}
                  onConfirm={() => void removeFromWhitelist(user)}
                  onCancel={() => setConfirming(null)}
                />
              ) : (
                <button type="button" className="danger-button" onClick={() => setConfirming(row)}>
                  ✕ Remove
                </button>
              )}
            </div>
          );
        })}
      </div>
      <RefreshButton loading={whitelistLoading} onClick={() => void fetchWhitelist()} label="Refresh whitelist" />

      <div className="targets">
        <div className="targets-header">
          <h2 className="section-title">Streaming Targets</h2>
          <div className="targets-header-right">
            {maxTargets > 1 ? (
              <span className="muted" data-testid="target-count">
                {targets.length}/{maxTargets}
              </span>
            ) : (
              <span className="upgrade">UPGRADE TO ADD MORE</span>
            )}
            {belowLimit && !targetsLoading && (
              <button
                type="button"
                className="add-target-button"
                onClick={() => {
                  setFormOpen((open) => !open);
                  setFormError('');
                }}
              >
                + Add Target
              </button>
            )}
            {!belowLimit && maxTargets > 1 && <span className="faint">limit reached</span>}
          </div>
        </div>
        <div className="divider" />

        {formOpen && (
          <form className="target-form" onSubmit={(e) => void addTarget(e)} aria-label="Add target">
            <div className="form-label">SELECT PLATFORM</div>
            {openPlatforms.length === 0 ? (
              <div className="muted">All platforms already registered</div>
            ) : (
              <div className="platform-grid">
                {openPlatforms.map((p) => {
                  const colour = platformButtonColor(p.id);
                  const selected = selectedPlatform === p.id;
                  return (
                    <button
                      type="button"
                      key={p.id}
                      className="platform-button"
                      aria-pressed={selected}
                      style={selected ? { background: withAlpha(colour, 0.15), borderColor: colour } : undefined}
                      onClick={() => {
                        setSelectedPlatform(p.id);
                        if (formError === SELECT_PLATFORM_TEXT) setFormError('');
                      }}
                    >
                      <span className="platform-swatch" style={{ background: colour }} />
                      {p.label}
                    </button>
                  );
                })}
              </div>
            )}
            <input
              type="password"
              required
              placeholder="Stream key"
              value={streamKey}
              onChange={(e) => setStreamKey(e.target.value)}
            />
            <button type="button" className="text-button" onClick={() => setCustomUrlShown((s) => !s)}>
              {customUrlShown ? '▲ Hide' : '▼ Custom RTMP URL (optional)'}
            </button>
            {customUrlShown && (
              <input
                type="text"
                placeholder="rtmp://live.example.com/live"
                value={customUrl}
                onChange={(e) => setCustomUrl(e.target.value)}
              />
            )}
            {formError !== '' && (
              <div className="error-text" role="alert">
                {formError}
              </div>
            )}
            <div className="form-buttons">
              <button type="submit" className="primary-button" disabled={saving}>
                {saving ? 'Saving…' : 'Save'}
              </button>
              <button
                type="button"
                className="quiet-button"
                onClick={() => {
                  setFormOpen(false);
                  setSelectedPlatform('');
                  setFormError('');
                }}
              >
                Cancel
              </button>
            </div>
          </form>
        )}

        {targetsNotice !== '' && (
          <div className="error-text list-notice" role="alert">
            {targetsNotice}
          </div>
        )}
        <div className="list" aria-label="Streaming targets">
          {targetsLoading && <div className="muted">Loading…</div>}
          {!targetsLoading && targets.length === 0 && !formOpen && (
            <div className="muted">No streaming targets yet.</div>
          )}
          {targets.map((target, index) => {
            const name = String(target.name ?? '');
            const revealed = revealedKeys.has(target.uuid);
            const row = `target:${target.uuid}`;
            return (
              <div className="list-row target-row" key={`${target.uuid}-${index}`} data-testid="target-row">
                <PlatformBadge name={name} />
                <span className="target-name">{name.toUpperCase()}</span>
                {confirming === row ? (
                  <ConfirmRemoval
                    question="Delete this target and its key?"
                    action="Delete"
                    busyAction="Deleting…"
                    busy={busyRows.has(row)}
                    onConfirm={() => void deleteTarget(target)}
                    onCancel={() => setConfirming(null)}
                  />
                ) : (
                  <>
                    <div className="key-field">
                      <input
                        type={revealed ? 'text' : 'password'}
                        readOnly
                        value={String(target.stream_key ?? '')}
                        aria-label={`${name} stream key`}
                      />
                      <button
                        type="button"
                        className="eye-button"
                        title={revealed ? 'Hide key' : 'Show key'}
                        onClick={() => toggleKeyVisibility(target.uuid)}
                      >
                        {revealed ? '🙈' : '👁'}
                      </button>
                    </div>
                    <button
                      type="button"
                      className="danger-button icon"
                      title="Delete target"
                      onClick={() => setConfirming(row)}
                    >
                      🗑
                    </button>
                  </>
                )}
                {isTargetActive(target) && <span className="active-label">ACTIVE</span>}
              </div>
            );
          })}
        </div>
        <RefreshButton loading={targetsLoading} onClick={() => void fetchTargets()} label="Refresh targets" />
      </div>
    </div>
  );
}

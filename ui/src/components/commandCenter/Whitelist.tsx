// Who may send commands to this OBS through the Command Center: the search that adds a user and
// the list with its removals.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { failureText, isSuccess, listFromBody, normalizeUser, plainFailure, type WhitelistUser } from '../../model';
import { ConfirmRemoval, RefreshButton, useServiceList, type Confirming } from './ListParts';
import { refusalText, type CommandCenterService } from './useService';

export const SEARCH_DELAY_MS = 400;
export const DROPDOWN_HIDE_DELAY_MS = 150;

interface WhitelistProps {
  service: CommandCenterService;
  confirming: Confirming;
}

export function Whitelist({ service, confirming }: WhitelistProps) {
  const list = useServiceList(service.loadWhitelist, confirming);
  const { items: whitelist, setItems: setWhitelist, reload: fetchWhitelist } = list;
  const [searchText, setSearchText] = useState('');
  const [searchResults, setSearchResults] = useState<WhitelistUser[]>([]);
  const [searching, setSearching] = useState(false);
  const [searchError, setSearchError] = useState('');
  const [dropdownShown, setDropdownShown] = useState(false);
  const [addingUser, setAddingUser] = useState<string | null>(null);
  // The search result the arrow keys point at; -1: none.
  const [activeResult, setActiveResult] = useState(-1);
  const pendingSearch = useRef<ReturnType<typeof setTimeout> | null>(null);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    void fetchWhitelist();
  }, [fetchWhitelist]);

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
      const response = await service.searchUsers(text);
      if (!isSuccess(response.status)) throw new Error(`HTTP ${response.status}`);
      setSearchResults(listFromBody(response.body).map(normalizeUser));
      setActiveResult(-1);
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
    list.setNotice('');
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
    list.setNotice('');
    try {
      const response = await service.addToWhitelist(user.uuid);
      if (isSuccess(response.status)) {
        setWhitelist((users) => (users.some((u) => u.uuid === user.uuid) ? users : [...users, user]));
      } else {
        console.error('[CommandCenter] add', response.status);
        list.setNotice(refusalText(response, `Could not add ${user.username}. Please try again.`));
        // The service may hold something else than the page thought: show what it holds.
        void fetchWhitelist();
      }
    } catch (e) {
      console.error('[CommandCenter] add', e);
      list.setNotice(plainFailure(failureText(e), `Could not add ${user.username}. Please try again.`));
    } finally {
      setAddingUser(null);
    }
    cancelPendingSearch();
    setSearchText('');
    setSearchResults([]);
    setDropdownShown(false);
  }

  const removeFromWhitelist = (user: WhitelistUser) =>
    list.remove(
      `user:${user.uuid}`,
      () => service.removeFromWhitelist(user.uuid),
      '[CommandCenter] remove',
      () => setWhitelist((users) => users.filter((u) => u.uuid !== user.uuid)),
      `Could not remove ${user.username}. Please try again.`,
    );

  // The arrow keys move through the results that can be added; Enter adds the one pointed at.
  function searchKey(event: KeyboardEvent<HTMLInputElement>) {
    const addable = searchResults
      .map((user, index) => ({ user, index }))
      .filter(({ user }) => !whitelist.some((u) => u.uuid === user.uuid));
    if (event.key === 'Escape') {
      // The open list closes; with no list open the key is the panel's.
      if (dropdownShown) event.preventDefault();
      setDropdownShown(false);
      setActiveResult(-1);
      return;
    }
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp' && event.key !== 'Enter') return;
    if (event.key === 'Enter') {
      const chosen = searchResults[activeResult];
      if (!dropdownShown || chosen === undefined) return;
      event.preventDefault();
      void addToWhitelist(chosen);
      return;
    }
    event.preventDefault();
    if (addable.length === 0) return;
    setDropdownShown(true);
    const at = addable.findIndex(({ index }) => index === activeResult);
    const next =
      event.key === 'ArrowDown'
        ? addable[at < 0 ? 0 : Math.min(at + 1, addable.length - 1)]!
        : addable[at <= 0 ? 0 : at - 1]!;
    setActiveResult(next.index);
  }

  return (
    <div className="cc-whitelist">
      <div className="search">
        <span className="search-glyph" aria-hidden="true">
          🔍
        </span>
        <input
          type="text"
          className="search-input"
          placeholder="Search username to add…"
          value={searchText}
          role="combobox"
          aria-label="Search username to add"
          aria-expanded={dropdownShown}
          aria-controls="search-results"
          aria-autocomplete="list"
          aria-activedescendant={activeResult >= 0 && dropdownShown ? `search-result-${activeResult}` : undefined}
          onKeyDown={searchKey}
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
          <div className="search-dropdown" role="listbox" aria-label="Search results" id="search-results">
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
                  id={`search-result-${index}`}
                  role="option"
                  aria-selected={index === activeResult}
                  aria-disabled={listed || addingUser !== null}
                  className={
                    (listed ? 'search-result listed' : 'search-result') + (index === activeResult ? ' active' : '')
                  }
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

      {list.notice !== '' && (
        <div className="error-text list-notice" role="alert">
          {list.notice}
        </div>
      )}
      {list.stale !== '' && (
        <div className="error-text list-notice" role="alert" data-testid="whitelist-stale">
          {list.stale}
        </div>
      )}
      <div className="list" aria-label="Whitelist">
        {list.loading && <div className="muted">Loading…</div>}
        {!list.loading && whitelist.length === 0 && <div className="muted">No users added yet.</div>}
        {whitelist.map((user, index) => {
          const row = `user:${user.uuid}`;
          return (
            <div className="list-row" key={`${user.uuid}-${index}`} data-testid="whitelist-row">
              <span aria-hidden="true">👤</span>
              <span className="list-name">{user.username}</span>
              {confirming.row === row ? (
                <ConfirmRemoval
                  question="Remove from the list?"
                  action="Remove"
                  busyAction="Removing…"
                  busy={list.busyRows.has(row)}
                  onConfirm={() => void removeFromWhitelist(user)}
                  onCancel={() => confirming.set(null)}
                />
              ) : (
                <button type="button" className="danger-button" onClick={() => confirming.set(row)}>
                  ✕ Remove
                </button>
              )}
            </div>
          );
        })}
      </div>
      <RefreshButton loading={list.loading} onClick={() => void fetchWhitelist()} label="Refresh whitelist" />
    </div>
  );
}

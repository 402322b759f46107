// The parts both lists of the Command Center share: the refresh button, the removal question,
// and the way a list is loaded and removed from.
import {
  useCallback,
  useEffect,
  useRef,
  useState,
  type Dispatch,
  type KeyboardEvent,
  type MouseEvent,
  type SetStateAction,
} from 'react';
import type { HttpResponse } from '../../bridge';
import { failureText, isSuccess, plainFailure } from '../../model';
import { refusalText, type ListLoad } from './useService';

export function RefreshButton({ loading, onClick, label }: { loading: boolean; onClick: () => void; label: string }) {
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
// second click of a double click (detail 2) is ignored, so a double click never confirms. The
// keyboard focus moves to "Cancel": a second Enter on the button that asked removes nothing.
export function ConfirmRemoval({ question, action, busyAction, busy, onConfirm, onCancel }: ConfirmRemovalProps) {
  const single = (run: () => void) => (event: MouseEvent<HTMLButtonElement>) => {
    if (event.detail <= 1) run();
  };
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  // Escape answers "Cancel" (and does not close the panel around the question).
  const escape = (event: KeyboardEvent<HTMLSpanElement>) => {
    if (event.key !== 'Escape' || busy) return;
    event.preventDefault();
    onCancel();
  };
  return (
    <span className="confirm-removal" onKeyDown={escape}>
      <span className="confirm-question">{question}</span>
      <button type="button" className="danger-button" disabled={busy} onClick={single(onConfirm)}>
        {busy ? busyAction : action}
      </button>
      <button type="button" className="quiet-button small" disabled={busy} onClick={single(onCancel)} ref={cancel}>
        Cancel
      </button>
    </span>
  );
}

/** The one row that asks "remove?", shared by both lists, by list and uuid ("user:…", "target:…"). */
export interface Confirming {
  row: string | null;
  set: Dispatch<SetStateAction<string | null>>;
}

export interface ServiceList<T> {
  items: T[];
  setItems: (update: (items: T[]) => T[]) => void;
  loading: boolean;
  /** The last load failed: the shown entries may be out of date. */
  stale: string;
  /** The last change's failure, in words for the user. */
  notice: string;
  setNotice: (text: string) => void;
  reload: () => Promise<void>;
  busyRows: ReadonlySet<string>;
  /** Removes a row; a 404 means the entry is gone already, so it is dropped like a removal that succeeded. */
  remove: (
    row: string,
    request: () => Promise<HttpResponse>,
    tag: string,
    drop: () => void,
    fallback: string,
  ) => Promise<void>;
}

// A refused load keeps what is shown: an empty list would claim that nobody may control OBS, or
// that no target exists. It says so under the list instead; a load that succeeds clears that.
export function useServiceList<T>(load: () => Promise<ListLoad<T>>, confirming: Confirming): ServiceList<T> {
  const [items, setItemsState] = useState<T[]>([]);
  const [loading, setLoading] = useState(false);
  const [stale, setStale] = useState('');
  const [notice, setNotice] = useState('');
  const [busyRows, setBusyRows] = useState<ReadonlySet<string>>(new Set());

  const reload = useCallback(async () => {
    setLoading(true);
    try {
      const result = await load();
      if (result.kind === 'loaded') {
        setItemsState(result.items);
        setStale('');
      } else if (result.kind === 'failed') setStale(result.text);
    } finally {
      setLoading(false);
    }
  }, [load]);

  const setRowBusy = (row: string, busy: boolean) =>
    setBusyRows((rows) => {
      const next = new Set(rows);
      if (busy) next.add(row);
      else next.delete(row);
      return next;
    });

  const { set: setConfirming } = confirming;
  const remove = async (
    row: string,
    request: () => Promise<HttpResponse>,
    tag: string,
    drop: () => void,
    fallback: string,
  ) => {
    setRowBusy(row, true);
    setNotice('');
    try {
      const response = await request();
      if (isSuccess(response.status) || response.status === 404) drop();
      else {
        console.error(tag, response.status);
        setNotice(refusalText(response, fallback));
        void reload();
      }
    } catch (e) {
      console.error(tag, e);
      setNotice(plainFailure(failureText(e), fallback));
    } finally {
      setRowBusy(row, false);
      setConfirming((current) => (current === row ? null : current));
    }
  };

  return { items, setItems: setItemsState, loading, stale, notice, setNotice, reload, busyRows, remove };
}

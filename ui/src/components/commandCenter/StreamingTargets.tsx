// Where the service may stream to: the form that adds a target and the list of targets.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import {
  failureText,
  isSuccess,
  isTargetActive,
  OFFERED_PLATFORMS,
  plainFailure,
  platformButtonColor,
  withAlpha,
  type StreamingTarget,
} from '../../model';
import { PlatformBadge } from '../PlatformBadge';
import { ConfirmRemoval, RefreshButton, useServiceList, type Confirming } from './ListParts';
import { refusalText, type CommandCenterService } from './useService';

const SELECT_PLATFORM_TEXT = 'Please select a platform';

interface StreamingTargetsProps {
  service: CommandCenterService;
  confirming: Confirming;
  maxTargets: number;
}

export function StreamingTargets({ service, confirming, maxTargets }: StreamingTargetsProps) {
  const list = useServiceList(service.loadTargets, confirming);
  const { items: targets, setItems: setTargets, reload: fetchTargets, loading: targetsLoading } = list;
  const [formOpen, setFormOpen] = useState(false);
  const [selectedPlatform, setSelectedPlatform] = useState('');
  const [streamKey, setStreamKey] = useState('');
  const [customUrl, setCustomUrl] = useState('');
  const [customUrlShown, setCustomUrlShown] = useState(false);
  const [formError, setFormError] = useState('');
  const [saving, setSaving] = useState(false);
  const [revealedKeys, setRevealedKeys] = useState<ReadonlySet<string>>(new Set());
  const firstPlatform = useRef<HTMLButtonElement>(null);
  const streamKeyField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    void fetchTargets();
  }, [fetchTargets]);

  useEffect(() => {
    if (!formOpen) return;
    (firstPlatform.current ?? streamKeyField.current)?.focus();
  }, [formOpen]);

  const deleteTarget = (target: StreamingTarget) =>
    list.remove(
      `target:${target.uuid}`,
      () => service.deleteTarget(target.uuid),
      '[CommandCenter] deleteTarget',
      () => setTargets((items) => items.filter((t) => t.uuid !== target.uuid)),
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
      const response = await service.addTarget({
        streaming_platform: selectedPlatform.trim().toLowerCase(),
        custom_base_url: customUrl.trim(),
        stream_key: streamKey.trim(),
      });
      if (!isSuccess(response.status)) {
        // Refused: the list may not be what the service holds (a target made elsewhere).
        void fetchTargets();
        throw new Error(refusalText(response, `HTTP ${response.status}`));
      }
      await fetchTargets();
      closeForm();
    } catch (e) {
      setFormError(plainFailure(failureText(e), 'Failed to add target'));
    } finally {
      setSaving(false);
    }
  }

  // Closed by Save, Cancel or "+ Add Target": nothing typed stays behind, the stream key least.
  function closeForm() {
    setFormOpen(false);
    setSelectedPlatform('');
    setStreamKey('');
    setCustomUrl('');
    setCustomUrlShown(false);
    setFormError('');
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
                if (formOpen) closeForm();
                else {
                  setFormOpen(true);
                  setFormError('');
                }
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
              {openPlatforms.map((p, index) => {
                const colour = platformButtonColor(p.id);
                const selected = selectedPlatform === p.id;
                return (
                  <button
                    type="button"
                    key={p.id}
                    className="platform-button"
                    ref={index === 0 ? firstPlatform : undefined}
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
            ref={streamKeyField}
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
            <button type="button" className="quiet-button" onClick={closeForm}>
              Cancel
            </button>
          </div>
        </form>
      )}

      {list.notice !== '' && (
        <div className="error-text list-notice" role="alert">
          {list.notice}
        </div>
      )}
      {list.stale !== '' && (
        <div className="error-text list-notice" role="alert" data-testid="targets-stale">
          {list.stale}
        </div>
      )}
      <div className="list" aria-label="Streaming targets">
        {targetsLoading && <div className="muted">Loading…</div>}
        {!targetsLoading && targets.length === 0 && !formOpen && <div className="muted">No streaming targets yet.</div>}
        {targets.map((target, index) => {
          const name = String(target.name ?? '');
          const revealed = revealedKeys.has(target.uuid);
          const row = `target:${target.uuid}`;
          return (
            <div className="list-row target-row" key={`${target.uuid}-${index}`} data-testid="target-row">
              <PlatformBadge name={name} />
              <span className="target-name">{name.toUpperCase()}</span>
              {confirming.row === row ? (
                <ConfirmRemoval
                  question="Delete this target and its key?"
                  action="Delete"
                  busyAction="Deleting…"
                  busy={list.busyRows.has(row)}
                  onConfirm={() => void deleteTarget(target)}
                  onCancel={() => confirming.set(null)}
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
                    onClick={() => confirming.set(row)}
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
  );
}

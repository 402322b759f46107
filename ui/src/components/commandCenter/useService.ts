// The Command Center's calls to the service, in one place: each request carries the newest token
// and address, and a list load that meets a 401 renews the session once and tries again.
import { useMemo, useRef } from 'react';
import { http, type HttpResponse } from '../../bridge';
import {
  apiBase,
  failureText,
  isSuccess,
  listFromBody,
  messageFromBody,
  normalizeUser,
  plainFailure,
  type StreamingTarget,
  type WhitelistUser,
} from '../../model';

export interface ServiceConnection {
  backendUrl: string;
  accessToken: string;
  /** After a 401: renews the session once; the token to retry with, or null. */
  onUnauthorized: () => Promise<string | null>;
}

/** How a list load went: the list; a failure, in words for the user; or the session ended. */
export type ListLoad<T> = { kind: 'loaded'; items: T[] } | { kind: 'failed'; text: string } | { kind: 'ended' };

export interface NewTarget {
  streaming_platform: string;
  custom_base_url: string;
  stream_key: string;
}

export interface CommandCenterService {
  loadWhitelist(): Promise<ListLoad<WhitelistUser>>;
  loadTargets(): Promise<ListLoad<StreamingTarget>>;
  searchUsers(text: string): Promise<HttpResponse>;
  addToWhitelist(uuid: string): Promise<HttpResponse>;
  removeFromWhitelist(uuid: string): Promise<HttpResponse>;
  addTarget(target: NewTarget): Promise<HttpResponse>;
  deleteTarget(uuid: string): Promise<HttpResponse>;
}

/** What the user reads when a request failed: the service's message, else the fallback. */
export function refusalText(response: HttpResponse, fallback: string): string {
  return plainFailure(messageFromBody(response.body), fallback);
}

/** A list load that failed, said where the list is: what is shown may be out of date. */
export function staleListText(failure: string): string {
  return `Could not load the list (${failure}). It may be out of date.`;
}

export function useCommandCenterService(connection: ServiceConnection): CommandCenterService {
  // Requests use the newest token and address without reloading the lists.
  const current = useRef(connection);
  current.current = connection;

  return useMemo(() => {
    const send = (method: string, path: string, body?: unknown, freshToken?: string): Promise<HttpResponse> => {
      const { backendUrl, accessToken } = current.current;
      return http({
        method,
        url: `${apiBase(backendUrl)}${path}`,
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${freshToken ?? accessToken}` },
        body: body === undefined ? null : JSON.stringify(body),
      });
    };

    const loadList = async <T>(path: string, tag: string, apply: (items: unknown[]) => T[]): Promise<ListLoad<T>> => {
      try {
        let response = await send('GET', path);
        if (response.status === 401) {
          // Renewed once, then tried once more; only a refused renewal ends the session.
          const token = await current.current.onUnauthorized();
          if (token === null) return { kind: 'ended' };
          response = await send('GET', path, undefined, token);
        }
        if (!isSuccess(response.status)) {
          console.error(tag, response.status);
          return { kind: 'failed', text: staleListText(refusalText(response, `HTTP ${response.status}`)) };
        }
        return { kind: 'loaded', items: apply(listFromBody(response.body)) };
      } catch (e) {
        console.error(tag, e);
        return { kind: 'failed', text: staleListText(plainFailure(failureText(e), 'the service did not answer')) };
      }
    };

    return {
      loadWhitelist: () =>
        loadList('/user/obs-agent/whitelist', '[CommandCenter] fetchWhitelist', (items) => items.map(normalizeUser)),
      loadTargets: () =>
        loadList(
          '/user/profile/streaming/targets',
          '[CommandCenter] fetchTargets',
          (items) => items as StreamingTarget[],
        ),
      searchUsers: (text) =>
        send('POST', '/user/public/search', { filters: [{ field: 'username', mode: 'like', value: text }] }),
      addToWhitelist: (uuid) => send('POST', '/user/obs-agent/whitelist', { user_id: uuid }),
      removeFromWhitelist: (uuid) => send('DELETE', `/user/obs-agent/whitelist/${encodeURIComponent(uuid)}`),
      addTarget: (target) => send('POST', '/user/profile/streaming/target', target),
      deleteTarget: (uuid) => send('DELETE', `/user/profile/streaming/target/${encodeURIComponent(uuid)}`),
    };
  }, []);
}

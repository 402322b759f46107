// The bridge's messages and the delivery of events to the page's handlers, shared by the
// bridge (bridge.ts) and its transports (WebKit's message handler, the agent's WebSocket).

export type ShellMessage =
  | { kind: 'invoke'; cmd: string; args: Record<string, unknown> }
  | { kind: 'shell'; op: string; args: Record<string, unknown> };

/** Sends one message; resolves with the shell's answer ({ok} or {error}, or its JSON text). */
export type Transport = (message: ShellMessage) => Promise<unknown>;

export type EventHandler = (payload: unknown) => void;

export const handlers = new Map<string, Set<EventHandler>>();

export function dispatch(name: string, payload: unknown): void {
  const set = handlers.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (e) {
      console.error(`[App] handler of "${name}" failed:`, e);
    }
  }
}

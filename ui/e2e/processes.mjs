// Child processes and waits for the real-browser tests that run the agent and its peers.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';

/** The bound on every wait of these tests. */
export const WAIT_MS = 30_000;

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

export function portIsFree(port) {
  return new Promise((done) => {
    const server = createServer();
    server.once('error', () => done(false));
    server.listen({ port, host: '127.0.0.1' }, () => server.close(() => done(true)));
  });
}

/** Waits up to the test's bound for `read()` (a text) to match `re`; the match. */
export async function matchIn(read, re, what) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const m = read().match(re);
    if (m) return m;
    if (Date.now() > deadline) throw new Error(`no ${what} matching ${re} after ${WAIT_MS} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** A child process whose output is kept; `line(re)` waits for a matching output line. */
export function start(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  let output = '';
  const feed = (data) => (output += data);
  child.stdout.on('data', feed);
  child.stderr.on('data', feed);
  return {
    child,
    output: () => output,
    send: (line) => child.stdin.write(`${line}\n`),
    line: (re) => matchIn(() => output, re, `output of ${command}`),
    ended: () =>
      child.exitCode !== null
        ? Promise.resolve(child.exitCode)
        : new Promise((resolve) => child.once('exit', (code) => resolve(code))),
  };
}

/** Runs a program to its end, at most for the test's bound (then it is killed): its exit code, or 'timeout'. */
export async function run(command, args) {
  const proc = start(command, args);
  let timer;
  const code = await Promise.race([
    proc.ended(),
    new Promise((resolve) => {
      timer = setTimeout(() => {
        proc.child.kill('SIGKILL');
        resolve('timeout');
      }, WAIT_MS);
    }),
  ]);
  clearTimeout(timer);
  return { code, output: proc.output() };
}

/** Ends a child: `polite()` first, SIGTERM when it has not ended within the bound. */
export async function stop(proc, polite) {
  if (proc.child.exitCode !== null) return;
  await Promise.resolve(polite()).catch(() => undefined);
  const timer = setTimeout(() => proc.child.kill('SIGTERM'), WAIT_MS);
  await proc.ended();
  clearTimeout(timer);
}

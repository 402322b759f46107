// Serves ui/dist as the shell does, for the real-browser tests that bring their own agent.
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';

const contentTypes = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

/** Serves `distDir` with the page's content security policy: unknown paths get index.html. */
export function serveDist(distDir, contentSecurityPolicy) {
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname)).replace(
      /^(\.\.[/\\])+/,
      '',
    );
    let file = join(distDir, path);
    if (!file.startsWith(distDir) || !existsSync(file) || path.endsWith('/')) file = join(distDir, 'index.html');
    response.writeHead(200, {
      'Content-Type': contentTypes[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': contentSecurityPolicy,
    });
    response.end(readFileSync(file));
  });
  return new Promise((done, fail) => {
    server.once('error', fail);
    // Port 3010 is the page's development port; any free port serves when it is taken.
    server
      .listen({ port: 3010, host: 'localhost' }, () => done(server))
      .once('error', () => server.listen({ port: 0, host: 'localhost' }, () => done(server)));
  });
}

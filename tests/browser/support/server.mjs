// The real `vorna` binary as a child process on a temporary start directory with its own free
// loopback ports, and a small HTTP client that can name any Host.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const USER = 'Vorna';
// Programs found before the system's: a certbot that fails at once, so that the certificate
// request each new host makes never leaves this machine.
const fakeBin = fileURLToPath(new URL('./fake-bin', import.meta.url));
// Given to every server started here, so the tests hold whatever default the build chose.
export const PASSWORD = 'Clave de prueba';

export function binaryPath() {
  const binary = process.env.VORNA_BINARY;
  if (!binary) throw new Error('VORNA_BINARY must name the vorna binary to test');
  return binary;
}

// A loopback port that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.unref();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function connects(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: '127.0.0.1' });
    socket.setTimeout(500);
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('timeout', () => {
      socket.destroy();
      resolve(false);
    });
    socket.once('error', () => resolve(false));
  });
}

// Calls `probe` until it returns a truthy value or `ms` pass; returns that value or throws.
export async function pollUntil(probe, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up after ${ms} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// Writes `files` (relative path → content) under `root`, creating directories as needed.
export function writeTree(root, files) {
  for (const [relative, content] of Object.entries(files)) {
    const file = path.join(root, relative);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, content);
  }
}

// Every server still running; none outlives this process, whatever ended a test.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

export class VornaServer {
  // files: the start directory's initial content, relative path → content; binary: the program
  // to run, VORNA_BINARY unless given.
  static async start(files = {}, binary = binaryPath()) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorna-browser-'));
    writeTree(dir, files);
    const server = new VornaServer(binary, dir, await freePort(), await freePort());
    await server.#launch();
    return server;
  }

  constructor(binary, dir, port, httpsPort) {
    this.binary = binary;
    this.dir = dir;
    this.port = port;
    this.httpsPort = httpsPort;
    this.child = null;
    this.log = '';
    this.exited = null;
  }

  // The console and the sites answer on any Host; pages are opened through localhost.
  url(target = '/') {
    return `http://localhost:${this.port}${target}`;
  }

  path(...parts) {
    return path.join(this.dir, ...parts);
  }

  async #launch() {
    const env = {
      PATH: `${fakeBin}:/usr/local/bin:/usr/bin:/bin`,
      VORNA_HTTP_PORT: String(this.port),
      VORNA_HTTPS_PORT: String(this.httpsPort),
      VORNA_DIR: this.dir + '/',
      VORNA_PASS_SECONDS: '1',
      VORNA_PASSWORD: PASSWORD,
      // Killing the server ends it without its clean-up; the leak report would only be noise.
      ASAN_OPTIONS: 'detect_leaks=0',
    };
    const child = spawn(this.binary, [], { cwd: this.dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child = child;
    this.exited = null;
    running.add(child);
    const keep = (chunk) => {
      this.log += chunk.toString();
    };
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    const exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => {
        running.delete(child);
        this.exited = { code, signal };
        resolve();
      });
      child.once('error', (error) => {
        this.exited = { error };
        resolve();
      });
    });
    this.exitedPromise = exited;
    await pollUntil(
      async () => {
        if (this.exited) throw new Error(`vorna ended at start (${JSON.stringify(this.exited)}):\n${this.log}`);
        return connects(this.port);
      },
      15000,
      `vorna to listen on port ${this.port}`,
    );
  }

  // Whether the process is still running: a crash under the sanitizers ends it.
  get running() {
    return this.child !== null && this.exited === null;
  }

  async stop() {
    if (this.running) {
      this.child.kill('SIGKILL');
      await this.exitedPromise;
    }
    this.child = null;
  }

  // A restart on the same ports and start directory: everything held in memory, the console
  // sessions among it, is gone.
  async restart() {
    await this.stop();
    await this.#launch();
  }

  remove() {
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // One HTTP/1.1 request with any Host; resolves to { status, headers, body }.
  request({ method = 'GET', target = '/', host = 'localhost', headers = {}, body = '' } = {}) {
    return new Promise((resolve, reject) => {
      const req = http.request(
        {
          host: '127.0.0.1',
          port: this.port,
          method,
          path: target,
          headers: { Host: host, Connection: 'close', ...headers },
          agent: false,
          timeout: 5000,
        },
        (res) => {
          const chunks = [];
          res.on('data', (chunk) => chunks.push(chunk));
          res.on('end', () =>
            resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }),
          );
          res.on('error', reject);
        },
      );
      req.on('timeout', () => req.destroy(new Error(`no answer to ${method} ${target} within 5 s`)));
      req.on('error', reject);
      req.end(body);
    });
  }

  // A console API call with the session key in the "ok" header, as the console page makes it.
  api(key, call) {
    return this.request({ method: 'POST', target: '/admin:inside:' + call, headers: { ok: key } });
  }

  // A sign-in without the browser; resolves to the session key.
  async signIn() {
    const answer = await this.request({
      method: 'POST',
      target: '/admin:',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ u: USER, p: PASSWORD }).toString(),
    });
    if (answer.status !== 200 || !answer.body.startsWith('ok')) {
      throw new Error(`sign-in refused: ${answer.status} ${answer.body}`);
    }
    return answer.body.slice(2);
  }
}

// What the hosted demo, the hosted benchmark and the hosted interop tests share: a free loopback
// port, Redis and nginx in a temporary folder, a tenants file with a fresh API key, instances of
// the server in hosted mode, and the official 1.x client connected over Streamable HTTP with the
// key. Every process started here is ended by its `stop()` (SIGTERM, then the exit awaited) or,
// from an exit hook, by `stopNow()`; `Processes` keeps them to end all of them at once.
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { EventEmitter } from 'node:events';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { childEnv, sandboxAppId, sandboxAppSecret, serverBinary } from './harness.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const deployDir = path.join(repoRoot, 'deploy');

// The programs the hosted mode runs beside the server (and the browser of its sign-in test), found
// on PATH or in /usr/sbin (where Debian puts nginx, outside an ordinary user's PATH).
export function findProgram(name) {
  const dirs = [...(process.env.PATH ?? '').split(':'), '/usr/sbin', '/usr/local/sbin'];
  for (const dir of dirs.filter(Boolean)) {
    const candidate = path.join(dir, name);
    if (spawnSync('test', ['-x', candidate]).status === 0) return candidate;
  }
  return undefined;
}
export const nginxBinary = process.env.TARNWELL_NGINX ?? findProgram('nginx');
export const redisBinary = process.env.TARNWELL_REDIS_SERVER ?? findProgram('redis-server');

// Why the hosted tests cannot run on this machine, or undefined when they can.
export function hostedUnavailable() {
  if (process.env.TARNWELL_TARGET_SERVER) {
    return 'the hosted mode is the native build\'s: a cross-built or release server is not run here';
  }
  if (!nginxBinary) return 'nginx is not installed (scripts/setup installs nginx-light)';
  if (!redisBinary) return 'redis-server is not installed (scripts/setup installs redis-server)';
  return undefined;
}

// A TCP port on 127.0.0.1 that was free a moment ago (for programs that cannot pick their own
// and report it: redis-server and nginx).
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A fresh folder for one deployment; `remove()` deletes it. Others may pass through it (nginx's
// workers run as another user when it is started as root and use dir/nginx), not list it; what
// is private to this user goes into a private folder inside (privateDir).
export function makeWorkDir(prefix = 'tarnwell-hosted-') {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  chmodSync(dir, 0o711);
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// `dir`/`name`, made private to this user.
export function privateDir(dir, name) {
  const made = path.join(dir, name);
  mkdirSync(made, { mode: 0o700 });
  chmodSync(made, 0o700);
  return made;
}

// A child process started by this module. `ready` resolves with the child once `isReady` accepts
// a line of its output (stdout or stderr); it rejects with the output so far when the child exits
// first or stays silent for `timeoutMs`.
class Started {
  constructor(name, command, args, { env = childEnv(), cwd, isReady, timeoutMs = 60_000 }) {
    this.name = name;
    this.child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], env, cwd });
    this.pid = this.child.pid;
    this.output = '';
    this.exited = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => resolve({ code, signal }));
    });
    this.ready = new Promise((resolve, reject) => {
      const fail = (why) => {
        clearTimeout(timer);
        this.stopNow('SIGKILL');
        reject(new Error(`${name}: ${why}${this.output ? `\n${this.outputTail()}` : ''}`));
      };
      const timer = setTimeout(() => fail(`not ready within ${timeoutMs} ms`), timeoutMs);
      this.child.once('error', (error) => fail(error.message));
      const onExit = (code, signal) => fail(`exited (${signal ?? code}) before it was ready`);
      this.child.once('exit', onExit);
      let done = false;
      for (const stream of [this.child.stdout, this.child.stderr]) {
        createInterface({ input: stream }).on('line', (line) => {
          this.output = (this.output + line + '\n').slice(-16000);
          if (done) return;
          const value = isReady(line);
          if (value === undefined || value === false) return;
          done = true;
          clearTimeout(timer);
          this.child.removeListener('exit', onExit);
          resolve(value);
        });
      }
    });
  }

  get running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  outputTail(lines = 30) {
    return this.output.trimEnd().split('\n').slice(-lines).join('\n');
  }

  // Sends `signal` (SIGTERM unless told) and waits for the exit. Safe to call twice.
  async stop(signal = 'SIGTERM') {
    this.stopNow(signal);
    return this.exited;
  }

  // For exit hooks, which cannot wait.
  stopNow(signal = 'SIGTERM') {
    if (this.running) this.child.kill(signal);
  }
}

// Every process of one run, to end them all; `track` adds one, `stopAll` ends them newest first.
export class Processes {
  constructor() {
    this.list = [];
  }

  track(started) {
    this.list.push(started);
    return started;
  }

  async stopAll() {
    for (const started of [...this.list].reverse()) await started.stop();
    this.list = [];
  }

  stopAllNow() {
    for (const started of [...this.list].reverse()) started.stopNow();
  }

  // The last output lines of every process, for a message when something breaks.
  tails(lines = 15) {
    return this.list
      .filter((started) => (started.output ?? '').trim() !== '')
      .map((started) => `--- ${started.name} (last lines) ---\n${started.outputTail(lines)}`)
      .join('\n');
  }
}

// redis-server on a free loopback port, its files in `dir`, persisting nothing. Resolves once it
// accepts connections: `{ url, port, ...Started }`.
export async function startRedis(dir) {
  const port = await freePort();
  const data = privateDir(dir, 'redis');
  const started = new Started(
    'redis-server',
    redisBinary,
    ['--port', String(port), '--bind', '127.0.0.1', '--dir', data, '--save', '',
      '--appendonly', 'no', '--protected-mode', 'yes'],
    { isReady: (line) => /Ready to accept connections/.test(line) },
  );
  await started.ready;
  started.port = port;
  started.url = `redis://127.0.0.1:${port}`;
  return started;
}

// The key_sha256 of `key` as `tarnwell-api-mcp --hash-key` prints it (the key goes in on
// standard input); checked against SHA-256 computed here.
export function hashKey(key) {
  const run = spawnSync(serverBinary, ['--hash-key'], { input: `${key}\n`, env: childEnv() });
  if (run.status !== 0) {
    throw new Error(`${serverBinary} --hash-key exited ${run.status}: ${run.stderr}`);
  }
  const printed = run.stdout.toString().match(/\b[0-9a-f]{64}\b/)?.[0];
  const expected = createHash('sha256').update(key).digest('hex');
  if (printed !== expected) {
    throw new Error(`${serverBinary} --hash-key printed ${JSON.stringify(run.stdout.toString())}, ` +
      `not the key's digest ${expected} (is it a build without the hosted mode?)`);
  }
  return printed;
}

// A tenant of the sandbox with a fresh random API key: `{ id, key, entry }`, where `entry` is its
// line in the tenants file (the key only as its hash, the secret by environment variable name).
export function sandboxTenant(id, platformUrl) {
  const key = `tk_${randomBytes(24).toString('base64url')}`;
  const secretEnv = `TENANT_${id.toUpperCase().replace(/[^A-Z0-9]/g, '_')}_SECRET`;
  return {
    id,
    key,
    secretEnv,
    secret: sandboxAppSecret,
    entry: {
      id,
      key_sha256: hashKey(key),
      app_id: sandboxAppId,
      app_secret_env: secretEnv,
      platform: platformUrl,
    },
  };
}

// Writes the tenants file of `tenants` (from sandboxTenant) into `dir`, private to this user as
// the server demands; returns its path.
export function writeTenantsFile(dir, tenants) {
  const file = path.join(privateDir(dir, 'tenants'), 'tenants.json');
  const text = `${JSON.stringify({ tenants: tenants.map((t) => t.entry) }, null, 2)}\n`;
  writeFileSync(file, text, { mode: 0o600 });
  chmodSync(file, 0o600);
  return file;
}

// A TOKEN_CACHE_KEY for one deployment (32 characters: AES-256), the same for all its instances.
export function deploymentKey() {
  return randomBytes(16).toString('hex');
}

// The settings of one hosted instance: `tenants` (from sandboxTenant) give their secrets,
// `allowedHosts` the Host values accepted (nginx passes the client's own), `redisUrl` the shared
// state; `extra` adds or replaces entries.
export function instanceEnv({ tenantsFile, tenants, cacheKey, platformUrl, sourceDir, redisUrl,
  allowedHosts, extra = {} }) {
  const env = {
    ...childEnv(),
    TARNWELL_TENANTS: tenantsFile,
    TOKEN_CACHE_KEY: cacheKey,
    OPENAPI_HOST: platformUrl,
    SOURCE_DIR: sourceDir,
  };
  for (const tenant of tenants) env[tenant.secretEnv] = tenant.secret;
  if (redisUrl) env.TARNWELL_REDIS_URL = redisUrl;
  if (allowedHosts) env.TARNWELL_ALLOWED_HOSTS = allowedHosts.join(',');
  return { ...env, ...extra };
}

// A program that serves HTTP on a loopback port it picks and then writes the line
// "listening on http://127.0.0.1:PORT" (the server in hosted mode, the benchmark's peer).
// Resolves once it did: `{ url, port, ...Started }`. `name` labels its output.
export async function startListening(name, command, args, env) {
  const started = new Started(name, command, args, {
    env,
    isReady: (line) => line.match(/^listening on (http:\/\/127\.0\.0\.1:(\d+))$/) ?? undefined,
  });
  const [, url, port] = await started.ready;
  started.url = url;
  started.port = Number(port);
  return started;
}

// One server instance in hosted mode on a free loopback port (see startListening).
export function startInstance(env, { name = 'instance', args = [] } = {}) {
  return startListening(name, serverBinary, ['--http', '127.0.0.1:0', ...args], env);
}

// The loopback nginx configuration for `upstreamPorts`, from deploy/nginx-loopback.conf.in,
// written into `prefix` beside the proxy rules it includes; returns its path.
export function writeNginxConfig(prefix, { port, upstreamPorts, workerConnections = 4096 }) {
  const servers = upstreamPorts
    .map((p) => `        server 127.0.0.1:${p} max_fails=1 fail_timeout=5s;`)
    .join('\n');
  const text = readFileSync(path.join(deployDir, 'nginx-loopback.conf.in'), 'utf8')
    .replaceAll('@PREFIX@', prefix)
    .replaceAll('@PORT@', String(port))
    .replaceAll('@WORKER_CONNECTIONS@', String(workerConnections))
    .replaceAll('@UPSTREAM_SERVERS@', servers);
  if (/@[A-Z_]+@/.test(text)) throw new Error('nginx-loopback.conf.in has a value left unfilled');
  const file = path.join(prefix, 'nginx.conf');
  writeFileSync(file, text);
  writeFileSync(path.join(prefix, 'nginx-proxy.conf'),
    readFileSync(path.join(deployDir, 'nginx-proxy.conf')));
  return file;
}

// nginx on loopback in front of `upstreamPorts` (on `port`, or a free one), its files in
// `dir`/nginx. Resolves once its worker started (the listening socket is open before that):
// `{ url, port, ...Started }`.
export async function startNginx(dir, upstreamPorts, { port, workerConnections } = {}) {
  const prefix = path.join(dir, 'nginx');
  mkdirSync(prefix, { recursive: true, mode: 0o755 });
  const listenPort = port ?? (await freePort());
  const conf = writeNginxConfig(prefix, { port: listenPort, upstreamPorts, workerConnections });
  const started = new Started(
    'nginx',
    nginxBinary,
    ['-e', 'stderr', '-p', prefix, '-c', conf, '-g', 'daemon off;'],
    { isReady: (line) => /start worker process \d+/.test(line) },
  );
  await started.ready;
  started.port = listenPort;
  started.url = `http://127.0.0.1:${listenPort}`;
  return started;
}

// A whole loopback deployment: Redis, `instances` instances of the server sharing it and one
// tenant, and nginx in front (unless `nginx` is false: then the instances accept their own
// addresses only), against the sandbox at `platformUrl`; all of it is tracked in `processes` and
// kept in `dir`. Returns `{ nginx, redis, instances, tenant, tenantsFile, cacheKey, endpoint }`,
// where `endpoint` is nginx's /mcp.
export async function startDeployment(processes, dir, platformUrl, {
  instances = 2, tenantId = 'team-a', nginx = true, workerConnections, extra = {},
} = {}) {
  const redis = processes.track(await startRedis(dir));
  const tenant = sandboxTenant(tenantId, platformUrl);
  const tenantsFile = writeTenantsFile(dir, [tenant]);
  const cacheKey = deploymentKey();
  // nginx's port comes first: the instances accept the Host header clients send to it.
  const nginxPort = nginx ? await freePort() : undefined;
  const allowedHosts = nginx ? [`127.0.0.1:${nginxPort}`, `localhost:${nginxPort}`] : undefined;
  const started = [];
  for (let i = 0; i < instances; ++i) {
    const sourceDir = privateDir(dir, `instance-${i + 1}`);
    const env = instanceEnv({ tenantsFile, tenants: [tenant], cacheKey, platformUrl, sourceDir,
      redisUrl: redis.url, allowedHosts, extra });
    started.push(processes.track(await startInstance(env, { name: `instance ${i + 1}` })));
  }
  const front = nginx
    ? processes.track(await startNginx(dir, started.map((s) => s.port),
      { port: nginxPort, workerConnections }))
    : undefined;
  return {
    nginx: front,
    redis,
    instances: started,
    tenant,
    tenantsFile,
    cacheKey,
    endpoint: front && new URL('/mcp', front.url),
  };
}

// The official 1.x client connected to `endpoint` over Streamable HTTP with the API key `key`:
// `{ client, transport, served, events }`. With the client's latest protocol (2025-11-25) the
// transport keeps the session id the server gave. `served` lists, for each HTTP request of the
// transport as its answer's headers arrive, `{ method, rpc, status, upstream }`: the HTTP method,
// the JSON-RPC methods it carried, the status and the instance addresses nginx tried (its
// X-Upstream-Addr); `events` emits each entry as 'served' and each transport error as
// 'transport-error'. `capabilities` are the client's, and `prepare` gets the client before it
// connects (to set its request handlers).
export async function connectHosted(
  endpoint,
  key,
  { name = 'tarnwell-hosted', timeoutMs = 60_000, capabilities = undefined, prepare = undefined } = {},
) {
  const served = [];
  const events = new EventEmitter();
  const recordingFetch = async (url, init = {}) => {
    const reply = await fetch(url, init);
    let rpc = [];
    if (typeof init.body === 'string') {
      const body = JSON.parse(init.body);
      rpc = (Array.isArray(body) ? body : [body]).map((message) => message.method ?? 'response');
    }
    const upstream = (reply.headers.get('x-upstream-addr') ?? '').split(/,\s*/).filter(Boolean);
    const entry = { method: init.method ?? 'GET', rpc, status: reply.status, upstream };
    served.push(entry);
    events.emit('served', entry);
    return reply;
  };
  const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
    requestInit: { headers: { Authorization: `Bearer ${key}` } },
    fetch: recordingFetch,
  });
  const client = new Client({ name, version: '1.0.0' }, capabilities ? { capabilities } : {});
  prepare?.(client);
  await client.connect(transport, { timeout: timeoutMs });
  const clientHandler = transport.onerror;
  transport.onerror = (error) => {
    events.emit('transport-error', error);
    clientHandler?.(error);
  };
  return { client, transport, served, events };
}

// The port of the instance that finally answered a request `served` recorded.
export function answeringPort(entry) {
  const last = entry.upstream.at(-1);
  return last === undefined ? undefined : Number(last.split(':').at(-1));
}

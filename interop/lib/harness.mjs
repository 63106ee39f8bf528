// What the demo and the interop tests share: starting the sandbox platform, starting the server
// under the official MCP client, reading the platform's envelope out of a tool result, and
// following a job until it settles.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { Client as ModernClient } from '@modelcontextprotocol/client';
import { StdioClientTransport as ModernStdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// The executables under test; the build passes them in, a developer's dev build is the fallback.
// A cross-built server (TARNWELL_TARGET_SERVER) takes the native one's place, started through
// TARNWELL_TARGET_LAUNCHER (a command split on spaces: Wine's loader, qemu-user); its system is
// TARNWELL_TARGET_SYSTEM ("linux" or "windows").
export const serverBinary =
  process.env.TARNWELL_TARGET_SERVER ||
  (process.env.TARNWELL_SERVER ?? path.join(repoRoot, 'build', 'dev', 'tarnwell-api-mcp'));
export const sandboxBinary =
  process.env.TARNWELL_SANDBOX ?? path.join(repoRoot, 'build', 'dev', 'tarnwell-sandbox');
const launcherWords = (process.env.TARNWELL_TARGET_LAUNCHER ?? '').split(' ').filter(Boolean);
// The command line that starts the server: the launcher's words, then the server.
export const serverCommandLine = [...launcherWords, serverBinary];
export const serverCommand = serverCommandLine[0];
export const serverArgs = serverCommandLine.slice(1);
export const targetIsWindows = process.env.TARNWELL_TARGET_SYSTEM === 'windows';

// A host path as the server names it: on Windows (Wine) "/tmp/x" is "Z:\tmp\x".
export function targetPath(hostPath) {
  if (!targetIsWindows || !hostPath.startsWith('/')) return hostPath;
  return `Z:${hostPath.replaceAll('/', '\\')}`;
}

// A path the server reported, as a host path: the inverse of targetPath.
export function hostPath(reported) {
  if (!targetIsWindows || !/^[zZ]:/.test(reported)) return reported;
  return reported.slice(2).replaceAll('\\', '/') || '/';
}

export const sandboxAppId = 'sandbox-app';
export const sandboxAppSecret = 'sandbox-secret';

// The platform's job statuses.
export const JobStatus = Object.freeze({ queued: 1, running: 2, done: 3, failed: 4 });

// Sanitizer settings reach the children, so that sanitized builds run as the test preset asks;
// so do a launcher's own settings.
const passedThrough = ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS'];
// Whether an environment variable is a launcher's own (Wine's, qemu-user's).
export function isLauncherSetting(name) {
  return (
    ['WINEPREFIX', 'WINEDEBUG', 'WINEDLLOVERRIDES', 'WINESERVER'].includes(name) ||
    name.startsWith('QEMU_')
  );
}
const launcherSettings = (name) => launcherWords.length > 0 && isLauncherSetting(name);

// The environment for our children: no proxy may catch loopback traffic.
export function childEnv() {
  const env = { ...process.env };
  for (const key of Object.keys(env)) {
    if (/^(https?|all|no)_proxy$/i.test(key)) delete env[key];
  }
  return env;
}

// A running sandbox platform. `url` is its base URL; `stop()` ends it and waits for its exit.
export class Sandbox {
  constructor(child, url, stderrTail) {
    this.child = child;
    this.url = url;
    this.stderrTail = stderrTail;
    this.exited = new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) resolve();
      else child.once('exit', () => resolve());
    });
  }

  async stats() {
    const reply = await fetch(`${this.url}/sandbox/stats`);
    if (!reply.ok) throw new Error(`GET /sandbox/stats answered HTTP ${reply.status}`);
    return reply.json();
  }

  // Sends SIGTERM and waits for the exit. Safe to call twice.
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    await this.exited;
  }

  // For exit hooks, which cannot wait.
  stopNow() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
  }
}

// Starts the sandbox on a free port and resolves once it has printed its base URL (its first
// stdout line, written after it accepts connections). Rejects, with its stderr, when it exits or
// stays silent for `timeoutMs`.
export function startSandbox({ jobSeconds = 1, args = [], timeoutMs = 60_000 } = {}) {
  const child = spawn(
    sandboxBinary,
    ['--port', '0', '--job-seconds', String(jobSeconds), ...args],
    { stdio: ['ignore', 'pipe', 'pipe'], env: childEnv() },
  );
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    stderr = (stderr + chunk).slice(-4000);
  });
  return new Promise((resolve, reject) => {
    const fail = (why) => {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(new Error(`sandbox ${sandboxBinary}: ${why}${stderr ? `\n${stderr}` : ''}`));
    };
    const timer = setTimeout(() => fail(`no base URL within ${timeoutMs} ms`), timeoutMs);
    child.once('error', (error) => fail(error.message));
    child.once('exit', (code, signal) => fail(`exited (${signal ?? code}) before its base URL`));
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      clearTimeout(timer);
      child.removeAllListeners('exit');
      child.removeAllListeners('error');
      // Keep draining stdout so that the sandbox never blocks on a full pipe.
      lines.on('line', () => {});
      if (!/^http:\/\/127\.0\.0\.1:\d+$/.test(line)) {
        fail(`unexpected first line ${JSON.stringify(line)}`);
        return;
      }
      resolve(new Sandbox(child, line, () => stderr));
    });
  });
}

// A fresh folder for the token cache; `remove()` deletes it.
export function makeSourceDir() {
  const dir = mkdtempSync(path.join(tmpdir(), 'tarnwell-interop-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// The server's settings for a sandbox at `url` (SOURCE_DIR as the server names `sourceDir`);
// `overrides` replace or add entries.
export function serverEnv(url, sourceDir, overrides = {}) {
  const env = {
    APP_ID: sandboxAppId,
    APP_SECRET: sandboxAppSecret,
    SOURCE_DIR: targetPath(sourceDir),
    OPENAPI_HOST: url,
  };
  for (const [key, value] of Object.entries(process.env)) {
    if (passedThrough.includes(key) || launcherSettings(key)) env[key] = value;
  }
  return { ...env, ...overrides };
}

// The stdio transport of the SDK, recording the protocol version the client settled on (the
// client reports it to transports that want it, as it does for HTTP).
export class RecordingStdioTransport extends StdioClientTransport {
  setProtocolVersion(version) {
    this.protocolVersion = version;
  }
}

// Starts the server as a host would and completes the handshake. Returns the connected client,
// its transport, the server's standard error so far (for messages when something breaks) and
// the messages received after the handshake. `command` and `args` start another executable than
// the one under test, in the folder `cwd`; `capabilities` are the client's, and `prepare` gets
// the client before it connects (to set its request handlers).
export async function connectServer(
  env,
  {
    name = 'tarnwell-interop',
    timeoutMs = 60_000,
    command = serverCommand,
    args = serverArgs,
    cwd = undefined,
    capabilities = undefined,
    prepare = undefined,
  } = {},
) {
  const transport = new RecordingStdioTransport({ command, args, env, cwd, stderr: 'pipe' });
  const client = new Client({ name, version: '1.0.0' }, capabilities ? { capabilities } : {});
  prepare?.(client);
  return connected(client, transport, timeoutMs);
}

// Connects `client` over `transport` (whose stderr is piped), keeping the server's standard error
// and every message the server sent after the connection, in the order it sent them, as the
// transport read them. The client may drop a progress update that it reads together with the
// call's result.
async function connected(client, transport, timeoutMs) {
  let stderr = '';
  transport.stderr.setEncoding('utf8');
  transport.stderr.on('data', (chunk) => {
    stderr = (stderr + chunk).slice(-8000);
  });
  await client.connect(transport, { timeout: timeoutMs });
  const received = [];
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    received.push(message);
    deliver?.(message, extra);
  };
  return { client, transport, stderr: () => stderr, received };
}

// Starts the server under the official client of the stateless protocol (the SDK's v2 client)
// and connects with its version negotiation `mode` (`{ pin: '2026-07-28' }`, or `'auto'`, which
// probes with server/discover first). `extensions` are the client's extensions (a
// TasksClientExtension), which every request then declares in its capabilities; `capabilities`
// and `prepare` as for connectServer. Returns what connectServer returns.
export async function connectModernServer(
  env,
  {
    mode = { pin: '2026-07-28' },
    extensions = [],
    name = 'tarnwell-interop-v2',
    timeoutMs = 60_000,
    capabilities = undefined,
    prepare = undefined,
  } = {},
) {
  const transport = new ModernStdioClientTransport({
    command: serverCommand,
    args: serverArgs,
    env,
    stderr: 'pipe',
  });
  const client = new ModernClient(
    { name, version: '1.0.0' },
    { versionNegotiation: { mode }, extensions, ...(capabilities ? { capabilities } : {}) },
  );
  prepare?.(client);
  return connected(client, transport, timeoutMs);
}

// The text item of a tool result: its one item, or in a session of typed results its first,
// which the result's addresses may follow as resource links.
export function resultText(result) {
  if (!Array.isArray(result.content) || result.content.length === 0) {
    throw new Error(`expected one content item, got ${JSON.stringify(result.content)}`);
  }
  const [item, ...links] = result.content;
  const linksOnly = links.every((link) => link.type === 'resource_link');
  if (links.length > 0 && (result.structuredContent === undefined || !linksOnly)) {
    throw new Error(`expected one content item, got ${JSON.stringify(result.content)}`);
  }
  if (item.type !== 'text' || typeof item.text !== 'string') {
    throw new Error(`expected a text item, got ${JSON.stringify(item)}`);
  }
  return item.text;
}

// Calls a tool that must succeed and returns the platform's envelope ({code, msg, data, ...}).
export async function callEnvelope(client, name, args, { timeoutMs = 60_000 } = {}) {
  const params = args === undefined ? { name } : { name, arguments: args };
  const result = await client.callTool(params, undefined, { timeout: timeoutMs });
  const text = resultText(result);
  if (result.isError) throw new Error(`${name} answered with an error result: ${text}`);
  let envelope;
  try {
    envelope = JSON.parse(text);
  } catch (error) {
    throw new Error(`${name} answered with text that is not JSON: ${text}`);
  }
  if (envelope.code !== 0) throw new Error(`${name} answered code ${envelope.code}: ${text}`);
  return envelope;
}

// Calls `poll` every `intervalMs` until `settled(value)` holds, reporting each value to
// `onValue`; rejects after `timeoutMs`. This follows a platform job, which takes its time.
export async function pollUntil(
  poll,
  settled,
  { intervalMs = 250, timeoutMs = 120_000, onValue } = {},
) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await poll();
    onValue?.(value);
    if (settled(value)) return value;
    if (Date.now() > deadline) {
      throw new Error(`still not settled after ${timeoutMs} ms: ${JSON.stringify(value)}`);
    }
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

// Connection options of a client that declares form elicitation and answers every question with
// `action` (an empty form when it accepts), keeping each question's params in `questions`. The
// v2 client names its handler by the method ('elicitation/create'), the 1.x one by the schema.
export function answeringQuestions(action, questions, handled = ElicitRequestSchema) {
  return {
    capabilities: { elicitation: { form: {} } },
    prepare: (c) =>
      c.setRequestHandler(handled, async (request) => {
        questions.push(request.params);
        return action === 'accept' ? { action, content: {} } : { action };
      }),
  };
}

// The arguments of a create_video call that renders `text` with the platform's first public
// presenter and voice (each looked up with a call).
export async function videoArguments(client, text) {
  const persons = await callEnvelope(client, 'list_common_dp', {});
  const person = persons.data.list[0];
  const voices = await callEnvelope(client, 'list_common_audio', {});
  return {
    person: {
      id: person.id,
      x: 0,
      y: 480,
      width: 1080,
      height: 1920,
      figure_type: person.figures[0].type,
    },
    audio: { type: 'tts', tts: { text: [text], speed: 1, audio_man: voices.data.list[0].id } },
    screen_width: 1080,
    screen_height: 1920,
  };
}

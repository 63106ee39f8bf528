// The hosted mode over Streamable HTTP, through the official clients: the SDK's 1.x client with a
// 2025-11-25 session (its id sealed by the server), progress on an event stream, and the v2
// client on the stateless 2026-07-28, each listing the tools and calling one against the sandbox.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { Client as ModernClient, StreamableHTTPClientTransport as ModernHttpTransport } from '@modelcontextprotocol/client';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import {
  callEnvelope,
  childEnv,
  makeSourceDir,
  resultText,
  sandboxAppId,
  sandboxAppSecret,
  serverBinary,
  serverCommandLine,
  startSandbox,
} from '../lib/harness.mjs';

// The hosted mode is the native Linux server's: a cross-built one is not run here.
const crossBuilt = serverCommandLine.length > 1 || Boolean(process.env.TARNWELL_TARGET_SYSTEM);

const key = 'interop-tenant-Key-Narwhal-52';
let sandbox;
let sourceDir;
let server;
let stderr = '';
let url;

// Starts the server on a free port; resolves with its /mcp address once it listens.
function startServer(env) {
  server = spawn(serverBinary, ['--http', '0'], { stdio: ['ignore', 'ignore', 'pipe'], env });
  server.stderr.setEncoding('utf8');
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no listening line:\n${stderr}`)), 60_000);
    const exited = (code) => reject(new Error(`server exited (${code}):\n${stderr}`));
    server.once('exit', exited);
    server.stderr.on('data', (chunk) => {
      stderr += chunk;
      const found = /listening on (http:\/\/127\.0\.0\.1:\d+)\n/.exec(stderr);
      if (found) {
        clearTimeout(timer);
        server.removeListener('exit', exited);
        resolve(`${found[1]}/mcp`);
      }
    });
  });
}

describe('hosted mode', { skip: crossBuilt && 'the hosted mode is the native server\'s' }, () => {
  before(async () => {
    sandbox = await startSandbox({ jobSeconds: 2 });
    sourceDir = makeSourceDir();
    const tenants = path.join(sourceDir.dir, 'tenants.json');
    const digest = createHash('sha256').update(key).digest('hex');
    writeFileSync(
      tenants,
      JSON.stringify({
        tenants: [
          {
            id: 'interop',
            key_sha256: digest,
            app_id: sandboxAppId,
            app_secret: sandboxAppSecret,
            platform: sandbox.url,
          },
        ],
      }),
    );
    chmodSync(tenants, 0o600);
    url = await startServer({
      ...childEnv(),
      TOKEN_CACHE_KEY: 'interop-hosted-key-0123456789abc',
      TARNWELL_TENANTS: tenants,
      SOURCE_DIR: sourceDir.dir,
    });
  });

  after(async () => {
    if (server && server.exitCode === null) {
      const exited = new Promise((resolve) => server.once('exit', resolve));
      server.kill('SIGTERM');
      await exited;
    }
    await sandbox?.stop();
    sourceDir?.remove();
  });

  const requestInit = () => ({ headers: { Authorization: `Bearer ${key}` } });

  it('serves the 1.x client a 2025-11-25 session: listing, a call, progress on a stream', async () => {
    const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: requestInit() });
    const client = new Client({ name: 'tarnwell-hosted-interop', version: '1.0.0' });
    await client.connect(transport);
    try {
      assert.equal(transport.protocolVersion, '2025-11-25');
      assert.ok(transport.sessionId, 'the server gave a session id');
      const { tools } = await client.listTools();
      assert.ok(tools.some((tool) => tool.name === 'get_user_duration'));
      const credits = await callEnvelope(client, 'get_user_duration', {});
      assert.equal(typeof credits.data.resi_total_bean, 'number');

      const created = await callEnvelope(client, 'create_audio_task', {
        audio_man: 'cv_xiaoyun',
        speed: 1,
        text: { text: 'Hello.' },
      });
      const progress = [];
      const waited = await client.callTool(
        { name: 'wait_for_task', arguments: { kind: 'audio_task', id: created.data.task_id } },
        undefined,
        { timeout: 60_000, onprogress: (update) => progress.push(update) },
      );
      assert.ok(!waited.isError, resultText(waited));
      assert.ok(progress.length > 0, 'progress came on the call\'s stream');
      assert.equal(progress.at(-1).progress, 100);
    } finally {
      await transport.terminateSession();
      await client.close();
    }
  });

  it('serves the v2 client on 2026-07-28, request by request', async () => {
    const transport = new ModernHttpTransport(new URL(url), { requestInit: requestInit() });
    const client = new ModernClient(
      { name: 'tarnwell-hosted-interop-v2', version: '1.0.0' },
      { versionNegotiation: { mode: { pin: '2026-07-28' } } },
    );
    await client.connect(transport);
    try {
      const { tools } = await client.listTools();
      assert.ok(tools.some((tool) => tool.name === 'get_user_duration'));
      const credits = await callEnvelope(client, 'get_user_duration', {});
      assert.equal(typeof credits.data.resi_total_bean, 'number');
      assert.equal(transport.sessionId, undefined);
    } finally {
      await client.close();
    }
    assert.doesNotMatch(stderr, new RegExp(key));
  });
});

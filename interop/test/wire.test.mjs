// The stdio wire seen from outside, with lines written by hand: what a notification gets (nothing)
// and what several requests written at once get (every reply, in order).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { describe, it } from 'node:test';

import {
  childEnv,
  serverArgs,
  serverCommand,
  serverEnv,
} from '../lib/harness.mjs';
import { useSandbox } from './fixtures.mjs';

const golden = JSON.parse(readFileSync(new URL('./golden/tools.json', import.meta.url), 'utf8'));

const kInitializeReply =
  '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":' +
  '{"logging":{},"resources":{"subscribe":true,"listChanged":true},"tools":{}},' +
  '"serverInfo":{"name":"Tarnwell MCP Server","version":"1.0.0"}}}';

const fixture = useSandbox();

// Starts the server with pipes of our own. `write(text)` writes raw bytes, `finish()` ends its
// input and resolves with every stdout line and the exit status once it has exited.
function startRawServer() {
  const child = spawn(serverCommand, serverArgs, {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...childEnv(), ...serverEnv(fixture.sandbox.url, fixture.sourceDir.dir) },
  });
  const lines = [];
  createInterface({ input: child.stdout }).on('line', (line) => lines.push(line));
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('close', (code, signal) => resolve({ code, signal }));
  });
  return {
    write: (text) => child.stdin.write(text),
    finish: async (timeoutMs = 60_000) => {
      child.stdin.end();
      let timer;
      const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => {
          child.kill('SIGKILL');
          reject(new Error(`the server did not exit within ${timeoutMs} ms\n${stderr}`));
        }, timeoutMs);
      });
      const status = await Promise.race([exited, timeout]).finally(() => clearTimeout(timer));
      return { ...status, lines, stderr };
    },
  };
}

const line = (message) => `${JSON.stringify(message)}\n`;

// Every object's member names, in the order they stand, one entry per object by its path.
function memberOrder(value, path = '$', out = []) {
  if (Array.isArray(value)) {
    value.forEach((item, i) => memberOrder(item, `${path}[${i}]`, out));
  } else if (value !== null && typeof value === 'object') {
    out.push(`${path}: ${Object.keys(value).join(' ')}`);
    for (const [key, member] of Object.entries(value)) memberOrder(member, `${path}.${key}`, out);
  }
  return out;
}

describe('raw lines on stdio', () => {
  it('notifications get no answer, and a tools/call without an id runs nothing', async () => {
    const userInfoCalls = async () => (await fixture.sandbox.stats()).requests['/open/v1/user_info'] ?? 0;
    const callsBefore = await userInfoCalls();
    const server = startRawServer();
    server.write(
      line({ jsonrpc: '2.0', method: 'notifications/initialized' }) +
        line({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 1 } }) +
        line({ jsonrpc: '2.0', method: 'notifications/roots/list_changed', id: null }) +
        line({ jsonrpc: '2.0', method: 'tools/call', params: { name: 'get_user_info' } }) +
        line({ jsonrpc: '2.0', id: 'last', method: 'ping' }),
    );
    const { code, signal, lines, stderr } = await server.finish();
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, stderr);
    // Replies come in order, so anything said to the notifications would precede the ping's.
    assert.deepEqual(lines, ['{"jsonrpc":"2.0","id":"last","result":{}}']);
    assert.equal(await userInfoCalls(), callsBefore);
  });

  it('requests written at once are all answered, in order', async () => {
    const userInfo = { name: 'get_user_info' };
    const unknownVideo = { name: 'video', arguments: { id: 'v_none' } };
    const server = startRawServer();
    server.write(
      line({
        jsonrpc: '2.0',
        id: 1,
        method: 'initialize',
        params: {
          protocolVersion: '2025-06-18',
          capabilities: {},
          clientInfo: { name: 'raw', version: '0' },
        },
      }) +
        line({ jsonrpc: '2.0', method: 'notifications/initialized' }) +
        line({ jsonrpc: '2.0', id: 2, method: 'tools/list' }) +
        line({ jsonrpc: '2.0', id: 'three', method: 'tools/call', params: userInfo }) +
        line({ jsonrpc: '2.0', id: 4, method: 'ping' }) +
        line({ jsonrpc: '2.0', id: 5, method: 'tools/call', params: unknownVideo }) +
        line({ jsonrpc: '2.0', id: 6, method: 'no/such/method' }) +
        line({ jsonrpc: '2.0', id: 7, method: 'tools/call', params: { name: 'font_List' } }),
    );
    const { code, lines, stderr } = await server.finish();
    assert.equal(code, 0, stderr);
    assert.equal(lines.length, 7, lines.join('\n'));
    const replies = lines.map((text) => JSON.parse(text));
    assert.deepEqual(replies.map((reply) => reply.id), [1, 2, 'three', 4, 5, 6, 7]);

    assert.equal(lines[0], kInitializeReply);
    // The listing on the wire is the reviewed list, down to the order of every member.
    assert.deepEqual(replies[1].result.tools, golden);
    assert.deepEqual(memberOrder(replies[1].result.tools), memberOrder(golden));
    assert.equal('nextCursor' in replies[1].result, false);
    assert.equal(JSON.parse(replies[2].result.content[0].text).code, 0);
    assert.equal(lines[3], '{"jsonrpc":"2.0","id":4,"result":{}}');
    assert.equal(
      lines[4],
      '{"jsonrpc":"2.0","id":5,"error":' +
        '{"code":-32603,"message":"video \\"v_none\\" does not exist"}}',
    );
    assert.equal(
      lines[5],
      '{"jsonrpc":"2.0","id":6,"error":' +
        '{"code":-32601,"message":"Method no/such/method not found"}}',
    );
    assert.equal(JSON.parse(replies[6].result.content[0].text).code, 0);
  });
});

// A session as the official MCP client runs it: the handshake, the tool listing against the
// reviewed list, and the end of the session.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';

import { connectServer, serverEnv } from '../lib/harness.mjs';
import { useSandbox } from './fixtures.mjs';

const golden = JSON.parse(readFileSync(new URL('./golden/tools.json', import.meta.url), 'utf8'));

const fixture = useSandbox();

describe('a session with the official client', () => {
  let session;
  const clientErrors = [];

  before(async () => {
    session = await connectServer(serverEnv(fixture.sandbox.url, fixture.sourceDir.dir));
    session.client.onerror = (error) => clientErrors.push(error);
  });

  after(async () => {
    await session?.client.close();
  });

  it('handshake: protocol version, server info, capabilities, no instructions', () => {
    const { client, transport } = session;
    assert.equal(transport.protocolVersion, '2024-11-05');
    assert.deepEqual(client.getServerVersion(), { name: 'Tarnwell MCP Server', version: '1.0.0' });
    assert.deepEqual(client.getServerCapabilities(), {
      logging: {},
      resources: { subscribe: true, listChanged: true },
      tools: {},
    });
    assert.equal(client.getInstructions(), undefined);
  });

  it('listTools() is the reviewed list of 23 tools, in one page', async () => {
    const listed = await session.client.listTools();
    assert.equal(listed.tools.length, 23);
    assert.deepEqual(listed.tools, golden);
    assert.equal('nextCursor' in listed, false);
  });

  it('ping is answered', async () => {
    assert.deepEqual(await session.client.ping(), {});
  });

  it('the client saw no protocol error', () => {
    assert.deepEqual(clientErrors, []);
  });
});

describe('the end of a session', () => {
  it('close() ends the server by end of input, before the client resorts to a signal', async () => {
    const session = await connectServer(serverEnv(fixture.sandbox.url, fixture.sourceDir.dir));
    const { client, transport } = session;
    const errors = [];
    let closed = 0;
    client.onerror = (error) => errors.push(error);
    client.onclose = () => closed++;
    await client.listTools();
    const pid = transport.pid;
    assert.ok(pid > 0);

    const started = performance.now();
    await client.close();
    const elapsed = performance.now() - started;

    // The SDK waits 2 s for the child to leave by itself before it sends SIGTERM; a server that
    // needed the signal would also have logged the cancelled serving.
    assert.ok(elapsed < 2000, `close() took ${Math.round(elapsed)} ms`);
    assert.doesNotMatch(session.stderr(), /context canceled/);
    assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' }, 'the server still runs');
    assert.equal(closed, 1);
    assert.deepEqual(errors, []);
  });
});

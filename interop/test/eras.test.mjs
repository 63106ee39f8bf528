// Every protocol era on one extended-mode server, through the official clients: the SDK's 1.x
// client asking 2025-11-25 (the handshake), and its v2 client on the stateless 2026-07-28, pinned
// and with the probe of 'auto' mode: listings, calls, calls at once, a subscription, and the
// server's identity.
// (The v2 client refuses ping on 2026-07-28 itself, before anything is sent: the server's
// refusal is checked by the unit tables.)
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import {
  callEnvelope,
  connectModernServer,
  connectServer,
  makeSourceDir,
  resultText,
  serverEnv,
  startSandbox,
  videoArguments,
} from '../lib/harness.mjs';

let sandbox;
let sourceDir;
let env;

before(async () => {
  sandbox = await startSandbox({ jobSeconds: 2 });
  sourceDir = makeSourceDir();
  env = serverEnv(sandbox.url, sourceDir.dir, { TARNWELL_MODE: 'extended' });
});

after(async () => {
  await sandbox?.stop();
  sourceDir?.remove();
});

// The server's identity as the revisions that have them list it, and each tool's icon.
function assertIdentity(info) {
  assert.equal(info.name, 'Tarnwell MCP Server');
  assert.equal(info.title, 'Tarnwell digital humans');
  assert.match(info.description, /Presenter videos/);
  assert.equal(info.icons.length, 1);
  const [icon] = info.icons;
  assert.equal(icon.mimeType, 'image/svg+xml');
  assert.deepEqual(icon.sizes, ['any']);
  const prefix = 'data:image/svg+xml;base64,';
  assert.ok(icon.src.startsWith(prefix), icon.src);
  const svg = Buffer.from(icon.src.slice(prefix.length), 'base64').toString('utf8');
  assert.match(svg, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg"/);
  assert.doesNotMatch(svg, /<script|href=/);
  return icon;
}

describe('2025-11-25 through the 1.x client', () => {
  let session;
  before(async () => {
    session = await connectServer(env);
  });
  after(async () => {
    await session?.client.close();
  });

  it('is answered with 2025-11-25 and the server identifies itself with its icon', async () => {
    assert.equal(session.transport.protocolVersion, '2025-11-25');
    const icon = assertIdentity(session.client.getServerVersion());
    const { tools } = await session.client.listTools();
    assert.equal(tools.length, 26);
    for (const tool of tools) assert.deepEqual(tool.icons, [icon], tool.name);
  });

  it('answers a call without arguments to a tool that needs them with an error result', async () => {
    // The input is validated as the tool's own: the model reads what is missing.
    const result = await session.client.callTool({ name: 'create_audio_task' });
    assert.equal(result.isError, true, JSON.stringify(result));
    // A call that names no tool stays a protocol error.
    await assert.rejects(session.client.callTool({ name: 'no_such_tool' }), { code: -32602 });
  });
});

describe('2026-07-28 through the v2 client, pinned', () => {
  let session;
  before(async () => {
    session = await connectModernServer(env);
  });
  after(async () => {
    await session?.client.close();
  });

  it('discovers the versions, capabilities and identity', () => {
    assert.equal(session.client.getNegotiatedProtocolVersion(), '2026-07-28');
    const discovered = session.client.getDiscoverResult();
    assert.deepEqual(discovered.supportedVersions, [
      '2026-07-28',
      '2025-11-25',
      '2025-06-18',
      '2024-11-05',
    ]);
    assert.deepEqual(discovered.capabilities, {
      extensions: { 'io.modelcontextprotocol/tasks': {} },
      resources: {},
      tools: {},
    });
    assertIdentity(session.client.getServerVersion());
    assert.match(session.client.getInstructions(), /wait_for_task/);
  });

  it('lists the tools with caching hints and every result carries resultType', async () => {
    const mark = session.received.length;
    const { tools } = await session.client.listTools();
    assert.equal(tools.length, 26);
    for (const tool of tools) assert.equal(tool.icons.length, 1, tool.name);
    const reply = session.received.slice(mark).find((message) => message.result?.tools);
    assert.equal(reply.result.resultType, 'complete');
    assert.equal(reply.result.cacheScope, 'public');
    assert.ok(Number.isInteger(reply.result.ttlMs) && reply.result.ttlMs > 0, reply.result.ttlMs);
    assert.equal(
      reply.result._meta['io.modelcontextprotocol/serverInfo'].name,
      'Tarnwell MCP Server',
    );
  });

  it('calls a tool, its structured content checked against the output schema', async () => {
    const mark = session.received.length;
    const result = await session.client.callTool({ name: 'get_user_duration', arguments: {} });
    assert.ok(!result.isError, resultText(result));
    assert.deepEqual(result.structuredContent, JSON.parse(resultText(result)));
    const reply = session.received.slice(mark).find((message) => message.result?.content);
    assert.equal(reply.result.resultType, 'complete');
    assert.equal(reply.result._meta['io.modelcontextprotocol/serverInfo'].version, '1.0.0');
  });

  it('acknowledges a subscription, granting no notification, until the client closes it', async () => {
    const subscription = await session.client.listen({ toolsListChanged: true });
    assert.deepEqual(subscription.honoredFilter, {});
    // Requests are answered while it is open.
    const { tools } = await session.client.listTools();
    assert.equal(tools.length, 26);
    await subscription.close();
    assert.equal(await subscription.closed, 'local');
  });

  it('runs calls at once: a short call ends while a wait runs', async () => {
    const created = await callEnvelope(
      session.client,
      'create_video',
      await videoArguments(session.client, 'Hello.'),
    );
    const order = [];
    const wait = session.client
      .callTool({ name: 'wait_for_task', arguments: { kind: 'video', id: created.data } })
      .then((result) => {
        order.push('wait');
        return result;
      });
    const quick = session.client
      .callTool({ name: 'get_user_info', arguments: {} })
      .then((result) => {
        order.push('quick');
        return result;
      });
    const [waited, answered] = await Promise.all([wait, quick]);
    assert.deepEqual(order, ['quick', 'wait']);
    assert.equal(JSON.parse(resultText(waited)).finished, true, resultText(waited));
    assert.ok(!answered.isError, resultText(answered));
  });
});

describe("2026-07-28 through the v2 client's 'auto' probe", () => {
  it('probes with server/discover and stays on the stateless revision', async () => {
    const session = await connectModernServer(env, { mode: 'auto' });
    try {
      assert.equal(session.client.getNegotiatedProtocolVersion(), '2026-07-28');
      const { tools } = await session.client.listTools();
      assert.equal(tools.length, 26);
      const mark = session.received.length;
      const result = await session.client.callTool({ name: 'get_user_info', arguments: {} });
      assert.ok(!result.isError, resultText(result));
      assert.equal(result.structuredContent.data.name, 'Sandbox User');
      // Served statelessly, not in a handshake's session.
      const reply = session.received.slice(mark).find((message) => message.result?.content);
      assert.equal(reply.result.resultType, 'complete');
    } finally {
      await session.client.close();
    }
  });
});

// The hosted mode as deployed: nginx (deploy/nginx-loopback.conf.in, with deploy/nginx-proxy.conf)
// round-robin over three instances that share Redis, against the sandbox. The official 1.x client
// (2025-11-25 Streamable HTTP, with a session id) lists, calls and follows a task through nginx
// with no sticky routing; the instance serving a client's wait for a task is killed with SIGKILL,
// and the client's next request, served by another instance, follows the task to its end; the v2
// client on 2026-07-28 lists, calls and runs a render as a task (after its credit question,
// answered as input_required) through nginx, served by several instances; a
// render's credit question goes out on its call's stream and the answer, posted to whichever
// instance nginx picks, reaches the call through Redis. Also:
// the production nginx.conf passes `nginx -t`.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { Client as ModernClient, StreamableHTTPClientTransport as ModernHttpTransport } from '@modelcontextprotocol/client';
import { TasksClientExtension } from '@modelcontextprotocol/client/ext/tasks';
import { CallToolResultSchema } from '@modelcontextprotocol/sdk/types.js';

import { answeringQuestions, callEnvelope, startSandbox, videoArguments } from '../lib/harness.mjs';
import {
  Processes,
  answeringPort,
  connectHosted,
  deployDir,
  hostedUnavailable,
  makeWorkDir,
  nginxBinary,
  privateDir,
  startDeployment,
} from '../lib/hosted.mjs';

const unavailable = hostedUnavailable();
const kInstances = 3;

let sandbox;
let work;
let deployment;
const processes = new Processes();

// What went wrong, with the last lines of every process.
const withLogs = (text) => `${text}\n${processes.tails()}`;

// The instance ports that answered the recorded POSTs carrying `rpcMethod`.
function portsServing(served, rpcMethod) {
  return served
    .filter((entry) => entry.method === 'POST' && entry.rpc.includes(rpcMethod))
    .map(answeringPort);
}

describe('hosted instances behind nginx', { skip: unavailable }, () => {
  before(async () => {
    work = makeWorkDir();
    sandbox = await startSandbox({ jobSeconds: 3 });
    deployment = await startDeployment(processes, work.dir, sandbox.url, {
      instances: kInstances,
    });
  });

  after(async () => {
    await processes.stopAll();
    await sandbox?.stop();
    work?.remove();
  });

  it('lists and calls through nginx in one session, served by several instances', async () => {
    const { client, transport, served } = await connectHosted(
      deployment.endpoint,
      deployment.tenant.key,
    );
    try {
      assert.equal(transport.protocolVersion, '2025-11-25');
      assert.match(transport.sessionId ?? '', /^[\x21-\x7e]{16,}$/);
      const { tools } = await client.listTools();
      assert.ok(tools.some((tool) => tool.name === 'create_video'), withLogs('no create_video'));
      for (let i = 0; i < kInstances; ++i) {
        const user = await callEnvelope(client, 'get_user_info');
        assert.equal(typeof user.data.name, 'string');
      }
      // Round-robin: the session's requests went to more than one instance, each of them ours.
      const ports = [...portsServing(served, 'tools/list'), ...portsServing(served, 'tools/call')];
      const ours = new Set(deployment.instances.map((instance) => instance.port));
      assert.ok(ports.every((port) => ours.has(port)), JSON.stringify(served));
      assert.ok(new Set(ports).size >= 2, JSON.stringify(served));
    } finally {
      await client.close();
    }
  });

  it('serves the v2 client on 2026-07-28 through nginx: listing, a call, a render as a task and the credit question', async () => {
    const tasks = new TasksClientExtension();
    const questions = [];
    const upstreams = new Set();
    const transport = new ModernHttpTransport(deployment.endpoint, {
      requestInit: { headers: { Authorization: `Bearer ${deployment.tenant.key}` } },
      fetch: async (url, init) => {
        const reply = await fetch(url, init);
        const upstream = reply.headers.get('x-upstream-addr');
        if (upstream) upstreams.add(upstream);
        return reply;
      },
    });
    const client = new ModernClient(
      { name: 'tarnwell-hosted-nginx-v2', version: '1.0.0' },
      {
        versionNegotiation: { mode: { pin: '2026-07-28' } },
        extensions: [tasks],
        capabilities: { elicitation: { form: {} } },
      },
    );
    client.setRequestHandler('elicitation/create', async (request) => {
      questions.push(request.params);
      return { action: 'accept', content: {} };
    });
    await client.connect(transport);
    try {
      const { tools } = await client.listTools();
      assert.ok(tools.some((tool) => tool.name === 'wait_for_task'));
      const credits = await callEnvelope(client, 'get_user_duration', {});
      assert.equal(typeof credits.data.resi_total_bean, 'number');
      // The render asks first (input_required, answered and called again), then runs as a task
      // that polls to its end, each request wherever nginx sends it.
      const called = await tasks.callTool({
        name: 'create_video',
        arguments: await videoArguments(client, 'A task through nginx.'),
      });
      assert.equal(questions.length, 1, withLogs(JSON.stringify(called)));
      assert.equal(called.kind, 'task', withLogs(JSON.stringify(called)));
      const task = await tasks.waitFor(called.task.taskId, { pollIntervalMs: 250 });
      assert.equal(task.status, 'completed', withLogs(JSON.stringify(task)));
      assert.equal(task.result.structuredContent.finished, true);
      assert.ok(upstreams.size >= 2, `served by ${[...upstreams].join(', ')}`);
    } finally {
      await client.close();
    }
  });

  it('answers a request without the key 401 through nginx', async () => {
    const reply = await fetch(deployment.endpoint, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
    });
    assert.equal(reply.status, 401);
    assert.match(reply.headers.get('www-authenticate') ?? '', /^Bearer realm="tarnwell-api-mcp"/);
  });

  it('asks the credit question on the call\'s stream; the answer, to any instance, decides', async () => {
    for (const action of ['decline', 'accept']) {
      const questions = [];
      const { client, served } = await connectHosted(deployment.endpoint, deployment.tenant.key, answeringQuestions(action, questions));
      try {
        const args = await videoArguments(client, 'Through nginx, if you agree.');
        const before = (await sandbox.stats()).requests['/open/v1/create_video'] ?? 0;
        const result = await client.callTool({ name: 'create_video', arguments: args });
        assert.equal(questions.length, 1, withLogs(JSON.stringify(result)));
        assert.match(questions[0].message, /^create_video will spend Tarnwell豆 credits/);
        const after = (await sandbox.stats()).requests['/open/v1/create_video'] ?? 0;
        if (action === 'accept') {
          assert.ok(!result.isError, withLogs(JSON.stringify(result)));
          assert.equal(after, before + 1);
        } else {
          assert.equal(result.isError, true);
          assert.match(result.content[0].text, /^The user declined/);
          assert.equal(after, before);
        }
        // The answer went in a request of its own, answered 202.
        assert.ok(served.some((entry) => entry.rpc.includes('response') && entry.status === 202),
          JSON.stringify(served));
      } finally {
        await client.close();
      }
    }
  });

  it('follows a task to its end on another instance after the one serving its wait is killed', async () => {
    const { client, served, events } = await connectHosted(deployment.endpoint, deployment.tenant.key);
    try {
      await client.listTools();
      const tasks = client.experimental.tasks;
      let taskId;
      const stream = tasks.callToolStream(
        { name: 'create_video', arguments: await videoArguments(client, 'Behind nginx.') },
        undefined,
        { task: { ttl: 60_000 } },
      );
      for await (const message of stream) {
        if (message.type === 'taskCreated') {
          taskId = message.task.taskId;
          break;
        }
      }
      assert.ok(taskId, withLogs('no task was created'));

      // A wait for the result: its event stream is open once nginx passed the answer's headers.
      const streamOpen = new Promise((resolve) => {
        const look = (entry) => {
          if (!entry.rpc.includes('tasks/result')) return;
          events.off('served', look);
          resolve(entry);
        };
        events.on('served', look);
      });
      const cut = new AbortController();
      const firstWait = tasks.getTaskResult(taskId, CallToolResultSchema, { signal: cut.signal });
      const firstOutcome = firstWait.then(() => 'answered', () => 'cut');
      const opened = await streamOpen;
      const killedPort = answeringPort(opened);
      const victim = deployment.instances.find((instance) => instance.port === killedPort);
      assert.ok(victim, JSON.stringify(served));

      // The instance goes while the render is under way; the client sees its stream end (the
      // 1.x client then leaves the request pending: it is given up here as a host would).
      const disconnected = new Promise((resolve) => {
        events.on('transport-error', (error) => {
          if (/SSE stream disconnected/.test(error.message)) resolve();
        });
      });
      const { signal } = await victim.stop('SIGKILL');
      assert.equal(signal, 'SIGKILL');
      await disconnected;
      cut.abort();
      assert.equal(await firstOutcome, 'cut');

      const before = served.length;
      const result = await tasks.getTaskResult(taskId, CallToolResultSchema);
      assert.equal(result.structuredContent?.finished, true, withLogs(JSON.stringify(result)));
      assert.equal(result.structuredContent.kind, 'video');
      const followed = portsServing(served.slice(before), 'tasks/result');
      assert.ok(followed.length > 0 && followed.every((port) => port !== killedPort),
        JSON.stringify(served.slice(before)));
      assert.equal((await tasks.getTask(taskId)).status, 'completed');
    } finally {
      await client.close();
    }
  });
});

describe('deploy/nginx.conf', { skip: nginxBinary ? undefined : 'nginx is not installed' }, () => {
  it('passes nginx -t with a certificate in place of its placeholders', (t) => {
    const openssl = spawnSync('openssl', ['version']);
    if (openssl.status !== 0) {
      t.skip('openssl is not installed');
      return;
    }
    const dir = makeWorkDir('tarnwell-nginx-conf-');
    try {
      const tls = privateDir(dir.dir, 'tls');
      const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes',
        '-keyout', path.join(tls, 'privkey.pem'), '-out', path.join(tls, 'fullchain.pem'),
        '-days', '1', '-subj', '/CN=mcp.example']);
      assert.equal(made.status, 0, made.stderr.toString());
      const text = readFileSync(path.join(deployDir, 'nginx.conf'), 'utf8')
        .replaceAll('/etc/ssl/CHANGE-ME', tls)
        .replaceAll('/var/log/nginx', dir.dir);
      const directives = text.replace(/#.*$/gm, '');
      assert.ok(!/\/etc\/|\/var\//.test(directives), directives);
      writeFileSync(path.join(dir.dir, 'nginx.conf'), text);
      copyFileSync(path.join(deployDir, 'nginx-proxy.conf'), path.join(dir.dir, 'nginx-proxy.conf'));
      const checked = spawnSync(nginxBinary, ['-t', '-e', 'stderr', '-p', dir.dir,
        '-c', path.join(dir.dir, 'nginx.conf'), '-g', `pid ${dir.dir}/nginx.pid;`]);
      assert.equal(checked.status, 0, checked.stderr.toString());
      assert.match(checked.stderr.toString(), /test is successful/);
    } finally {
      dir.remove();
    }
  });
});

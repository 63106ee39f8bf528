// Renders as tasks through the SDK's 1.x task client API (2025-11-25): a render called as a
// task is followed to its end, a task started by one server process is followed by a second,
// and cancelling a render deletes it. Then the same through the v2 client's tasks extension
// (2026-07-28), which each request declares.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { fromJsonSchema } from '@modelcontextprotocol/client';
import { TasksClientExtension } from '@modelcontextprotocol/client/ext/tasks';
import { CallToolResultSchema } from '@modelcontextprotocol/sdk/types.js';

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

// What each render of this file says.
const kRender = 'A render as a task.';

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

// A connected 1.x client that has read the listing (the client learns from it which tools run
// as tasks and what their results hold).
async function connect() {
  const session = await connectServer(env);
  const { tools } = await session.client.listTools();
  return { session, tools };
}

describe('renders as tasks through the 1.x task client', () => {
  it('declares the tasks capability and the task support of the tools that start jobs', async () => {
    const { session, tools } = await connect();
    try {
      assert.deepEqual(session.client.getServerCapabilities().tasks, {
        cancel: {},
        requests: { tools: { call: {} } },
      });
      const supported = tools
        .filter((tool) => tool.execution?.taskSupport === 'optional')
        .map((tool) => tool.name)
        .sort();
      assert.deepEqual(supported, [
        'create_audio_task',
        'create_customised_audio',
        'create_customised_person',
        'create_video',
      ]);
    } finally {
      await session.client.close();
    }
  });

  it('follows a render called as a task to its result', async () => {
    const { session } = await connect();
    try {
      const messages = [];
      const stream = session.client.experimental.tasks.callToolStream(
        { name: 'create_video', arguments: await videoArguments(session.client, kRender) },
        undefined,
        { task: { ttl: 60_000 } },
      );
      for await (const message of stream) messages.push(message);
      const types = messages.map((message) => message.type);
      assert.equal(types[0], 'taskCreated', JSON.stringify(messages));
      assert.equal(types.at(-1), 'result', JSON.stringify(messages.at(-1)));
      const { taskId } = messages[0].task;
      const { result } = messages.at(-1);
      assert.equal(result.structuredContent.finished, true, JSON.stringify(result));
      assert.equal(result.structuredContent.kind, 'video');
      assert.equal(result._meta['io.modelcontextprotocol/related-task'].taskId, taskId);
      const task = await session.client.experimental.tasks.getTask(taskId);
      assert.equal(task.status, 'completed');
      await assert.rejects(session.client.experimental.tasks.cancelTask(taskId), { code: -32602 });
    } finally {
      await session.client.close();
    }
  });

  it('lets a second server process follow a task the first one started', async () => {
    const first = await connect();
    let taskId;
    try {
      const stream = first.session.client.experimental.tasks.callToolStream(
        { name: 'create_video', arguments: await videoArguments(first.session.client, kRender) },
        undefined,
        { task: {} },
      );
      for await (const message of stream) {
        if (message.type === 'taskCreated') {
          taskId = message.task.taskId;
          break;
        }
      }
    } finally {
      await first.session.client.close();
    }
    assert.ok(taskId);
    const second = await connect();
    try {
      const tasks = second.session.client.experimental.tasks;
      const result = await tasks.getTaskResult(taskId, CallToolResultSchema);
      assert.equal(result.structuredContent.finished, true, JSON.stringify(result));
      assert.equal((await tasks.getTask(taskId)).status, 'completed');
      // Altered by one character, the id names no task.
      const altered = taskId.slice(0, 10) + (taskId[10] === 'A' ? 'B' : 'A') + taskId.slice(11);
      await assert.rejects(tasks.getTask(altered), { code: -32602 });
    } finally {
      await second.session.client.close();
    }
  });

  it('cancels a render by deleting it', async () => {
    const { session } = await connect();
    try {
      const tasks = session.client.experimental.tasks;
      let taskId;
      const stream = tasks.callToolStream(
        { name: 'create_video', arguments: await videoArguments(session.client, kRender) },
        undefined,
        { task: {} },
      );
      for await (const message of stream) {
        if (message.type === 'taskCreated') {
          taskId = message.task.taskId;
          break;
        }
      }
      const cancelled = await tasks.cancelTask(taskId);
      assert.equal(cancelled.status, 'cancelled');
      await assert.rejects(tasks.getTask(taskId), { code: -32602 });
    } finally {
      await session.client.close();
    }
  });
});

// A connected v2 client pinned to 2026-07-28 whose requests declare the tasks extension, with
// every message it sent.
async function connectWithTasks() {
  const tasks = new TasksClientExtension();
  const session = await connectModernServer(env, { extensions: [tasks] });
  const sent = [];
  const send = session.transport.send.bind(session.transport);
  session.transport.send = (message, options) => {
    sent.push(message);
    return send(message, options);
  };
  return { session, tasks, sent };
}

// What a result that saw a job end says of it, without what differs between two looks at it
// (the time waited, the platform's trace id).
function outcome(structuredContent) {
  const { waited_seconds: waited, last_reply: lastReply, ...rest } = structuredContent;
  const { trace_id: traceId, ...reply } = lastReply;
  return { ...rest, last_reply: reply };
}

describe('renders as tasks through the v2 client on 2026-07-28', () => {
  it('follows a render called as a task to the result wait_for_task gives', async () => {
    const { session, tasks, sent } = await connectWithTasks();
    try {
      const called = await tasks.callTool({
        name: 'create_video',
        arguments: await videoArguments(session.client, kRender),
      });
      assert.equal(called.kind, 'task', JSON.stringify(called));
      assert.equal(called.task.status, 'working');
      assert.equal(called.task.ttlMs, null);
      // The request declared the extension and nothing else: no elicitation, so no question.
      const request = sent.find((message) => message.params?.name === 'create_video');
      assert.deepEqual(request.params._meta['io.modelcontextprotocol/clientCapabilities'], {
        extensions: { 'io.modelcontextprotocol/tasks': {} },
      });
      const { taskId } = called.task;
      const statuses = [];
      const task = await tasks.waitFor(taskId, {
        pollIntervalMs: 250,
        onUpdate: (snapshot) => statuses.push(snapshot.status),
      });
      assert.equal(task.status, 'completed', JSON.stringify(task));
      // Working until the one look that saw it completed.
      assert.deepEqual(statuses, [...statuses.slice(0, -1).map(() => 'working'), 'completed']);
      const { result } = task;
      assert.ok(!result.isError, JSON.stringify(result));
      assert.deepEqual(result.structuredContent, JSON.parse(resultText(result)));
      assert.equal(result.structuredContent.finished, true);
      assert.equal(result.structuredContent.kind, 'video');
      const { data: video } = result.structuredContent.last_reply;
      assert.equal(result.structuredContent.result_url, video.video_url);
      const links = result.content.filter((item) => item.type === 'resource_link');
      assert.ok(
        links.some((link) => link.uri === video.video_url),
        JSON.stringify(result.content),
      );
      const waited = await session.client.callTool({
        name: 'wait_for_task',
        arguments: { kind: 'video', id: video.id },
      });
      assert.deepEqual(outcome(result.structuredContent), outcome(waited.structuredContent));
    } finally {
      await session.client.close();
    }
  });

  it('cancels a render by deleting it, refusing task methods without the extension', async () => {
    const { session, tasks } = await connectWithTasks();
    const plain = await connectModernServer(env);
    try {
      const called = await tasks.callTool({
        name: 'create_video',
        arguments: await videoArguments(session.client, kRender),
      });
      assert.equal(called.kind, 'task', JSON.stringify(called));
      const { taskId } = called.task;
      // A request that does not declare the extension may not read or cancel the task.
      for (const method of ['tasks/get', 'tasks/cancel']) {
        await assert.rejects(
          plain.client.request({ method, params: { taskId } }, fromJsonSchema({ type: 'object' })),
          { code: -32021 },
          method,
        );
      }
      assert.equal((await tasks.get(taskId)).status, 'working');
      const deletes = async () => (await sandbox.stats()).requests['/open/v1/delete_video'] ?? 0;
      const deletedBefore = await deletes();
      await tasks.cancel(taskId);
      assert.equal(await deletes(), deletedBefore + 1);
      // The platform has no such render any more.
      await assert.rejects(tasks.get(taskId), { code: -32602 });
    } finally {
      await plain.client.close();
      await session.client.close();
    }
  });
});

// Renders as tasks through the SDK's 1.x task client API (2025-11-25): a render called as a
// task is followed to its end, a task started by one server process is followed by a second,
// and cancelling a render deletes it.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { CallToolResultSchema } from '@modelcontextprotocol/sdk/types.js';

import {
  callEnvelope,
  connectServer,
  makeSourceDir,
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

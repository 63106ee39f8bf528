// Extended mode (TARNWELL_MODE=extended) through the official MCP client: a video created and
// waited for in one call with progress received in order, a wait that times out and a second
// that finishes it, a local upload trained from, refused paths, and a download; a ping answered
// while a wait runs, and a wait that the client cancels ending at once with no reply.
import assert from 'node:assert/strict';
import { mkdirSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  callEnvelope,
  connectServer,
  hostPath,
  makeSourceDir,
  resultText,
  serverEnv,
  startSandbox,
  targetIsWindows,
  targetPath,
  videoArguments,
} from '../lib/harness.mjs';

let sandbox;
let sourceDir;
let filesDir;
let session;
// The tools called with success, each result checked by the client against its output schema.
const covered = new Set();

before(async () => {
  sandbox = await startSandbox({ jobSeconds: 3 });
  sourceDir = makeSourceDir();
  filesDir = path.join(sourceDir.dir, 'files');
  mkdirSync(filesDir, { mode: 0o700 });
  session = await connectServer(
    serverEnv(sandbox.url, sourceDir.dir, { TARNWELL_MODE: 'extended' }),
  );
});

after(async () => {
  await session?.client.close();
  await sandbox?.stop();
  sourceDir?.remove();
});

// Calls a tool of the mode that must succeed; returns its parsed JSON answer and the progress
// notifications received meanwhile.
async function callJson(name, args) {
  const progress = [];
  const result = await session.client.callTool({ name, arguments: args }, undefined, {
    timeout: 120_000,
    onprogress: (update) => progress.push(update),
  });
  const text = resultText(result);
  assert.ok(!result.isError, `${name}: ${text}`);
  covered.add(name);
  return { answer: JSON.parse(text), progress };
}

// Calls a tool of the mode that must fail; returns the text of its error-flagged result.
async function callFailure(name, args) {
  const result = await session.client.callTool({ name, arguments: args });
  const text = resultText(result);
  assert.equal(result.isError, true, `${name}: ${text}`);
  return text;
}

// Calls a forwarded tool that must succeed; returns the platform's envelope.
async function envelope(name, args) {
  const answer = await callEnvelope(session.client, name, args);
  covered.add(name);
  return answer;
}

async function createVideo() {
  const args = await videoArguments(session.client, 'Hello from the interop suite.');
  covered.add('list_common_dp');
  covered.add('list_common_audio');
  const created = await envelope('create_video', args);
  return created.data;
}

describe('extended mode', () => {
  it('lists 26 tools with titles and a workflow guide', async () => {
    const { tools } = await session.client.listTools();
    assert.equal(tools.length, 26);
    for (const tool of tools) assert.ok(tool.annotations?.title, tool.name);
    const byName = Object.fromEntries(tools.map((tool) => [tool.name, tool]));
    assert.equal(byName.video_list.annotations.readOnlyHint, true);
    assert.equal(byName.delete_video.annotations.destructiveHint, true);
    assert.equal(byName.create_video.annotations.destructiveHint, undefined);
    assert.match(byName.create_video.description, /get_user_duration/);
    assert.match(session.client.getInstructions(), /wait_for_task/);
  });

  it('lists no "required" inside the schema of a member that is not an object', async () => {
    const { tools } = await session.client.listTools();
    const misplaced = [];
    const visit = (schema, where) => {
      if (Array.isArray(schema)) schema.forEach((item) => visit(item, where));
      if (schema === null || typeof schema !== 'object' || Array.isArray(schema)) return;
      if (schema.type !== undefined && schema.type !== 'object' && 'required' in schema) {
        misplaced.push(where);
      }
      for (const [key, value] of Object.entries(schema)) visit(value, `${where}.${key}`);
    };
    for (const tool of tools) visit(tool.inputSchema, tool.name);
    assert.deepEqual(misplaced, []);
    const person = tools.find((tool) => tool.name === 'create_video').inputSchema.properties.person;
    assert.deepEqual(person.required, ['id', 'x', 'y', 'width', 'height']);
  });

  it('creates a video and waits for it in one call, with progress in order', async () => {
    const id = await createVideo();
    const mark = session.received.length;
    const { answer, progress } = await callJson('wait_for_task', { kind: 'video', id });
    assert.equal(answer.finished, true, JSON.stringify(answer));
    // The client runs notification handlers a tick after it reads them, so the last update,
    // written just before the result, may reach it after the call has settled: the wire shows it.
    const wire = session.received.slice(mark);
    const last = wire.findLast((message) => message.method === 'notifications/progress');
    const { progressToken, ...update } = last.params;
    assert.deepEqual(update, { progress: 100, total: 100, message: `video ${id}: done` });
    const reply = wire.findIndex((message) => message.id === progressToken && message.result);
    assert.ok(wire.indexOf(last) < reply, JSON.stringify(wire));
    assert.ok(progress.length >= 2, JSON.stringify(progress));
    for (let i = 1; i < progress.length; i += 1) {
      assert.ok(progress[i].progress > progress[i - 1].progress, JSON.stringify(progress));
    }
    for (const update of progress) assert.equal(update.total, 100);
  });

  it('a wait that times out says so, and a second call finishes it', async () => {
    const id = await createVideo();
    const first = await callJson('wait_for_task', { kind: 'video', id, timeout_seconds: 0.1 });
    assert.equal(first.answer.timed_out, true);
    assert.match(first.answer.message, /Call wait_for_task again/);
    const second = await callJson('wait_for_task', { kind: 'video', id });
    assert.equal(second.answer.finished, true, JSON.stringify(second.answer));
  });

  it('uploads a local file and trains a presenter from it', async () => {
    writeFileSync(path.join(filesDir, 'me.mp4'), Buffer.alloc(2048, 7));
    const { answer } = await callJson('upload_file', { path: 'me.mp4', service: 'customised_person' });
    assert.equal(answer.bytes, 2048);
    const person = await envelope('create_customised_person', {
      name: 'Me',
      material_video: answer.full_path,
    });
    const trained = await callJson('wait_for_task', { kind: 'customised_person', id: person.data });
    assert.equal(trained.answer.finished, true, JSON.stringify(trained.answer));
  });

  it('answers a platform refusal as an error result the model reads', async () => {
    assert.equal(
      await callFailure('video', { id: 'video_unknown' }),
      'video "video_unknown" does not exist',
    );
    // A call that names no tool of the server is still refused as a request.
    await assert.rejects(
      session.client.callTool({ name: 'no_such_tool', arguments: {} }),
      (error) => {
        assert.equal(error.code, -32602);
        return true;
      },
    );
  });

  it('answers with the newest protocol version it implements', () => {
    assert.equal(session.transport.protocolVersion, '2025-11-25');
  });

  it('gives every forwarded tool structured content that the client checks', async () => {
    // The client checks each structured content against the tool's output schema and fails the
    // call when it does not fit.
    const typed = async (name, args) => {
      const result = await session.client.callTool({ name, arguments: args }, undefined, {
        timeout: 120_000,
      });
      assert.ok(!result.isError, `${name}: ${resultText(result)}`);
      assert.deepEqual(result.structuredContent, JSON.parse(resultText(result)), name);
      covered.add(name);
      return result;
    };
    const data = async (name, args) => (await typed(name, args)).structuredContent.data;
    const links = (result) => result.content.filter((item) => item.type === 'resource_link');

    for (const name of ['get_user_info', 'get_user_duration', 'font_List', 'list_common_dp']) {
      await typed(name, {});
    }
    await typed('get_access_token', { app_id: 'a', secret_key: 'b' });
    await typed('video_list', { page: 1, page_size: 10 });
    const voice = (await data('list_common_audio', { page: 1, size: 5 })).list[0].id;

    const upload = await typed('create_upload_url', {
      service: 'customised_person',
      name: 'typed.mp4',
    });
    const slot = upload.structuredContent.data;
    assert.deepEqual(links(upload).map((link) => link.uri), [slot.full_path]);
    const put = await fetch(slot.sign_url, { method: 'PUT', body: Buffer.from('typed bytes') });
    assert.equal(put.status, 200, await put.text());
    await typed('file_list', { service: 'customised_person' });

    const person = await data('create_customised_person', {
      name: 'Typed',
      material_video: slot.full_path,
    });
    const customVoice = await data('create_customised_audio', {
      name: 'Typed voice',
      url: slot.full_path,
    });
    const task = await data('create_audio_task', {
      audio_man: voice,
      speed: 1,
      text: { text: '你好。' },
    });
    const jobs = [
      ['customised_person', person],
      ['customised_audio', customVoice],
      ['audio_task', task.task_id],
    ];
    for (const [kind, id] of jobs) {
      const { answer } = await callJson('wait_for_task', { kind, id });
      assert.equal(answer.finished, true, JSON.stringify(answer));
    }
    await typed('customised_person', { id: person });
    await typed('list_customised_person', {});
    await typed('get_customised_audio', { id: customVoice });
    await typed('list_customised_audio', { page: 1, page_size: 10 });
    const speech = await typed('get_audio_task_state', { task_id: task.task_id });
    const state = speech.structuredContent.data;
    const audio = [state.full, ...(state.slice ?? [])].map((item) => item?.url).filter(Boolean);
    assert.ok(audio.length > 0, JSON.stringify(state));
    assert.deepEqual(links(speech).map((link) => link.uri), audio);

    const video = await createVideo();
    const waited = await typed('wait_for_task', { kind: 'video', id: video });
    const rendered = await typed('video', { id: video });
    const { video_url: url } = rendered.structuredContent.data;
    assert.deepEqual(links(waited).map((link) => link.uri), [url]);
    const link = links(rendered).find((item) => item.uri === url);
    assert.deepEqual(link, {
      type: 'resource_link',
      uri: url,
      name: path.basename(new URL(url).pathname),
      description: 'video_url',
    });

    await typed('delete_video', { id: video });
    await typed('delete_customised_person', { id: person });
    await typed('delete_customised_audio', { id: customVoice });
    await typed('delete_file', { id: slot.file_id });
  });

  it('answers a platform reply that is no object as an error the client accepts', async () => {
    // A tool with an output schema must answer structured content or an error; the client
    // refuses a success without it once it has listed the tool's schema.
    await session.client.listTools();
    for (const body of ['null', ' null\n']) {
      const set = await fetch(`${sandbox.url}/sandbox/faults`, {
        method: 'POST',
        body: JSON.stringify({ path: '/open/v1/video', body, times: 1 }),
      });
      assert.equal(set.status, 200, await set.text());
      const result = await session.client.callTool({ name: 'video', arguments: { id: 'v1' } });
      assert.equal(result.isError, true, JSON.stringify(result));
      assert.equal(result.structuredContent, undefined);
      assert.match(resultText(result), /without a JSON object/);
    }
  });

  it('refuses paths outside the files folder, through .. and through a link', async (t) => {
    const outside = path.join(sourceDir.dir, 'outside.txt');
    writeFileSync(outside, 'not for upload');
    const paths = [targetPath(outside), '../outside.txt'];
    if (targetIsWindows) {
      t.diagnostic('link.txt left out: a Windows program under Wine sees no Linux symbolic link');
    } else {
      symlinkSync(outside, path.join(filesDir, 'link.txt'));
      paths.push('link.txt');
    }
    for (const p of paths) {
      const message = await callFailure('upload_file', { path: p, service: 'customised_person' });
      // A link is refused as a link, wherever it points; a path as lying outside the folder.
      assert.match(message, p === 'link.txt' ? /refused: .* is a link; / : /refused: .* is outside the folder /, p);
      assert.ok(message.includes(targetPath(filesDir)), message);
    }
  });

  it('downloads a result under a safe name', async () => {
    const id = await createVideo();
    const { answer } = await callJson('wait_for_task', { kind: 'video', id });
    const url = answer.last_reply.data.video_url;
    const saved = await callJson('download_result', { url, file_name: '../../video.mp4' });
    assert.equal(hostPath(saved.answer.path), path.join(filesDir, 'video.mp4'));
    assert.equal(statSync(hostPath(saved.answer.path)).size, saved.answer.bytes);
  });

  it('called every listed tool, each with an output schema', async () => {
    const { tools } = await session.client.listTools();
    for (const tool of tools) assert.equal(tool.outputSchema?.type, 'object', tool.name);
    assert.deepEqual([...covered].sort(), tools.map((tool) => tool.name).sort());
  });
});

describe('extended mode, while a long wait runs', () => {
  let longSandbox;
  let longSource;
  let long;

  before(async () => {
    // Jobs that take ten minutes: a wait for one ends only when something ends it.
    longSandbox = await startSandbox({ jobSeconds: 600 });
    longSource = makeSourceDir();
    long = await connectServer(
      serverEnv(longSandbox.url, longSource.dir, { TARNWELL_MODE: 'extended' }),
    );
  });

  after(async () => {
    await long?.client.close();
    await longSandbox?.stop();
    longSource?.remove();
  });

  it('answers a ping at once, and a cancelled wait ends within a second with no reply', async () => {
    const voices = await callEnvelope(long.client, 'list_common_audio', {});
    const task = await callEnvelope(long.client, 'create_audio_task', {
      audio_man: voices.data.list[0].id,
      speed: 1,
      text: { text: 'Hello.' },
    });
    const id = task.data.task_id;

    const controller = new AbortController();
    let reportProgress;
    const underWay = new Promise((resolve) => {
      reportProgress = resolve;
    });
    let settled = false;
    const waiting = long.client
      .callTool(
        { name: 'wait_for_task', arguments: { kind: 'audio_task', id, timeout_seconds: 600 } },
        undefined,
        { signal: controller.signal, timeout: 700_000, onprogress: reportProgress },
      )
      .finally(() => {
        settled = true;
      });
    // The first progress update says the wait is under way; its token is the wait's request id.
    await underWay;
    const waitId = long.received.find((message) => message.method === 'notifications/progress')
      .params.progressToken;
    const replies = () => long.received.filter((message) => message.id === waitId);

    await long.client.ping();
    assert.equal(settled, false, 'the wait ended before the ping was answered');
    assert.deepEqual(replies(), []);

    const cancelled = performance.now();
    controller.abort('the user pressed stop');
    await assert.rejects(waiting);
    // A request sent after the cancellation is served once the wait has ended.
    const { tools } = await long.client.listTools();
    const ended = performance.now() - cancelled;
    assert.ok(
      ended < 1000,
      `the next request was answered ${Math.round(ended)} ms after the cancellation`,
    );
    assert.equal(tools.length, 26);
    // Any reply for the cancelled wait would have come before that request's.
    assert.deepEqual(replies(), []);

    const next = await long.client.callTool({
      name: 'wait_for_task',
      arguments: { kind: 'audio_task', id, timeout_seconds: 0 },
    });
    assert.ok(!next.isError, resultText(next));
    assert.equal(JSON.parse(resultText(next)).timed_out, true, resultText(next));
    assert.deepEqual(replies(), []);
  });
});

// Every tool, called once through the official MCP client against the sandbox platform, chained
// the way an assistant would chain them so that each id exists; then the two failure forms a
// client sees: a platform refusal and a token failure.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';

import { ErrorCode, McpError } from '@modelcontextprotocol/sdk/types.js';

import {
  JobStatus,
  callEnvelope,
  connectServer,
  makeSourceDir,
  pollUntil,
  resultText,
  serverEnv,
  startSandbox,
} from '../lib/harness.mjs';

const golden = JSON.parse(readFileSync(new URL('./golden/tools.json', import.meta.url), 'utf8'));

let sandbox;
let sourceDir;
let session;
const called = new Set();

before(async () => {
  sandbox = await startSandbox({ jobSeconds: 1 });
  sourceDir = makeSourceDir();
  session = await connectServer(serverEnv(sandbox.url, sourceDir.dir));
});

after(async () => {
  await session?.client.close();
  await sandbox?.stop();
  sourceDir?.remove();
});

// Calls a tool that must succeed and returns its envelope's data.
async function call(name, args) {
  called.add(name);
  const envelope = await callEnvelope(session.client, name, args);
  assert.equal(envelope.msg, 'success', `${name}: ${JSON.stringify(envelope)}`);
  return envelope.data;
}

function assertListed(data, id, where) {
  assert.ok(Array.isArray(data.list), `${where}: no list in ${JSON.stringify(data)}`);
  assert.ok(
    data.list.some((item) => item.id === id),
    `${where}: ${id} missing from ${JSON.stringify(data.list.map((item) => item.id))}`,
  );
}

describe('every tool on its happy path', () => {
  const ids = {};

  it('account: get_user_info, get_user_duration, font_List, get_access_token', async () => {
    const user = await call('get_user_info');
    assert.equal(typeof user.id, 'string');
    assert.equal(user.custom_person_limit, 20);
    const credits = await call('get_user_duration');
    assert.equal(credits.resi_total_bean, 10000);
    const fonts = await call('font_List');
    assert.ok(Array.isArray(fonts) && fonts.length > 0, JSON.stringify(fonts));
    ids.font = fonts[0].id;
    // The token shown is the configured application's, whatever the arguments say.
    const token = await call('get_access_token', { app_id: 'someone-else', secret_key: 'x' });
    assert.match(token.access_token, /\S/);
    assert.equal(typeof token.expire_in, 'number');
  });

  it('public catalogue: list_common_audio, list_common_dp', async () => {
    const voices = await call('list_common_audio', { page: 1, size: 5 });
    assert.equal(voices.list.length, 5);
    assert.equal(voices.page_info.size, 5);
    ids.voice = voices.list[0].id;
    const persons = await call('list_common_dp');
    assert.ok(persons.list.length > 0);
    ids.person = persons.list[0].id;
    ids.figure = persons.list[0].figures[0].type;
  });

  it('files: create_upload_url, PUT to sign_url, file_list', async () => {
    const upload = await call('create_upload_url', {
      service: 'customised_person',
      name: 'presenter.mp4',
    });
    for (const key of ['sign_url', 'full_path', 'key', 'mime_type', 'file_id']) {
      assert.equal(typeof upload[key], 'string', `${key} in ${JSON.stringify(upload)}`);
    }
    const bytes = Buffer.from('not really a video, but bytes all the same');
    const put = await fetch(upload.sign_url, { method: 'PUT', body: bytes });
    assert.equal(put.status, 200, await put.text());
    ids.file = upload.file_id;
    ids.fileUrl = upload.full_path;
    const files = await call('file_list', {
      service: 'customised_person',
      order: 'create_time_asc',
    });
    assertListed(files, ids.file, 'file_list');
    assert.equal(files.list.find((file) => file.id === ids.file).bytes, bytes.length);
  });

  it('presenter: create_customised_person, customised_person, list_customised_person', async () => {
    ids.customPerson = await call('create_customised_person', {
      name: 'Interop presenter',
      material_video: ids.fileUrl,
      train_type: 'figure',
    });
    assert.match(ids.customPerson, /\S/);
    const person = await call('customised_person', { id: ids.customPerson });
    assert.equal(person.id, ids.customPerson);
    assert.equal(person.name, 'Interop presenter');
    assertListed(await call('list_customised_person'), ids.customPerson, 'list_customised_person');
  });

  it('voice: create_customised_audio, get_customised_audio, list_customised_audio', async () => {
    ids.customVoice = await call('create_customised_audio', {
      name: 'Interop voice',
      url: ids.fileUrl,
    });
    assert.match(ids.customVoice, /\S/);
    const voice = await call('get_customised_audio', { id: ids.customVoice });
    assert.equal(voice.id, ids.customVoice);
    assert.equal(voice.name, 'Interop voice');
    const voices = await call('list_customised_audio', { page: 1, page_size: 10 });
    assertListed(voices, ids.customVoice, 'list_customised_audio');
  });

  it('speech: create_audio_task, get_audio_task_state until done', async () => {
    const task = await call('create_audio_task', {
      audio_man: ids.voice,
      speed: 1,
      text: { text: '你好，这是一次互通测试。' },
    });
    assert.match(task.task_id, /\S/);
    const state = await pollUntil(
      () => call('get_audio_task_state', { task_id: task.task_id }),
      (s) => s.status === JobStatus.done || s.status === JobStatus.failed,
    );
    assert.equal(state.status, JobStatus.done, JSON.stringify(state));
    assert.ok(state.full.duration > 0, JSON.stringify(state.full));
    assert.ok(state.subtitles.length > 0);
  });

  it('video: create_video, video until done, video_list', async () => {
    ids.video = await call('create_video', {
      person: { id: ids.person, figure_type: ids.figure, x: 0, y: 0, width: 1080, height: 1920 },
      audio: {
        type: 'tts',
        tts: { text: ['互通测试的视频。'], speed: 1, audio_man: ids.voice },
      },
      subtitle_config: { show: true, font_id: ids.font },
      screen_width: 1080,
      screen_height: 1920,
    });
    assert.match(ids.video, /\S/);
    const video = await pollUntil(
      () => call('video', { id: ids.video }),
      (v) => v.status === JobStatus.done || v.status === JobStatus.failed,
    );
    assert.equal(video.status, JobStatus.done, JSON.stringify(video));
    assert.equal(video.progress, 100);
    const download = await fetch(video.video_url);
    assert.equal(download.status, 200, video.video_url);
    // This list carries its paging under "PageInfo".
    const videos = await call('video_list', { page: 1, page_size: 10 });
    assertListed(videos, ids.video, 'video_list');
  });

  it('delete_video, delete_customised_audio, delete_customised_person, delete_file', async () => {
    await call('delete_video', { id: ids.video });
    await call('delete_customised_audio', { id: ids.customVoice });
    await call('delete_customised_person', { id: ids.customPerson });
    await call('delete_file', { id: ids.file });
    const videos = await call('video_list');
    assert.ok(!videos.list.some((v) => v.id === ids.video), 'the video is still listed');
    const files = await call('file_list', { service: 'customised_person' });
    assert.ok(!files.list.some((f) => f.id === ids.file), 'the file is still listed');
  });

  it('covered every listed tool, with one token for the whole session', async () => {
    assert.deepEqual([...called].sort(), golden.map((tool) => tool.name).sort());
    const stats = await sandbox.stats();
    assert.equal(stats.tokens_issued, 1, JSON.stringify(stats));
  });
});

describe('failures as the client sees them', () => {
  it('a platform refusal is JSON-RPC error -32603 carrying the platform text', async () => {
    await assert.rejects(
      session.client.callTool({ name: 'video', arguments: { id: 'video_unknown' } }),
      (error) => {
        assert.ok(error instanceof McpError, String(error));
        assert.equal(error.code, ErrorCode.InternalError);
        assert.equal(error.message, 'MCP error -32603: video "video_unknown" does not exist');
        return true;
      },
    );
    // The session goes on.
    await callEnvelope(session.client, 'get_user_duration');
  });

  it('a token failure is an isError result carrying the platform text', async () => {
    const dir = makeSourceDir();
    const wrong = await connectServer(serverEnv(sandbox.url, dir.dir, { APP_SECRET: 'not-it' }));
    try {
      const userInfoCalls = async () =>
        (await sandbox.stats()).requests['/open/v1/user_info'] ?? 0;
      const callsBefore = await userInfoCalls();
      const result = await wrong.client.callTool({ name: 'get_user_info' });
      assert.equal(result.isError, true, JSON.stringify(result));
      assert.equal(resultText(result), 'app_id or secret_key is incorrect');
      assert.deepEqual(Object.keys(result).sort(), ['content', 'isError']);
      // The tool itself never ran.
      assert.equal(await userInfoCalls(), callsBefore);
    } finally {
      await wrong.client.close();
      dir.remove();
    }
  });
});

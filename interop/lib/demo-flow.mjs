// The demo's run and its session: a transcript of named steps, everything started undone on
// every way out (the end, a failed step, Ctrl-C), and what an assistant does with the server once
// the official client is connected — list the tools, look at the account, pick a voice and a
// presenter, upload a file, synthesise speech, render a video and follow it to the end, then
// list and clean up. interop/demo.mjs runs it over stdio, interop/demo-hosted.mjs through nginx
// in front of hosted instances.
import { JobStatus, callEnvelope, pollUntil } from './harness.mjs';

const statusNames = { 1: 'queued', 2: 'running', 3: 'done', 4: 'failed' };
const signalNumbers = { SIGHUP: 1, SIGINT: 2, SIGTERM: 15 };

export class DemoRun {
  // `name` begins the run's own messages; `stopping` says what a signal stops.
  constructor(name, stopping) {
    this.name = name;
    this.currentStep = 'start-up';
    this.undos = [];
    this.logs = [];
    process.on('exit', () => this.undoNow());
    for (const signal of Object.keys(signalNumbers)) {
      process.on(signal, async () => {
        console.error(`\n${name}: ${signal}, ${stopping}`);
        await this.undo();
        process.exit(128 + signalNumbers[signal]);
      });
    }
    process.on('uncaughtException', (error) => this.fail(error));
    process.on('unhandledRejection', (error) => this.fail(error));
  }

  // Registers what to undo on the way out, newest first: `undo` may return a promise (the end
  // and the signals wait for it), `undoNow` runs from the exit hook, which cannot wait.
  onExit(undo, undoNow = undo) {
    this.undos.push({ undo, undoNow });
  }

  // A source of log lines (`tail()` gives the last ones) printed when a step fails, under `title`
  // unless it is empty (the lines carry headings of their own).
  log(title, tail) {
    this.logs.push({ title, tail });
  }

  say(text = '') {
    console.log(text);
  }

  async step(title, run) {
    this.currentStep = title;
    this.say(`\n▸ ${title}`);
    return run();
  }

  async undo() {
    while (this.undos.length > 0) {
      try {
        await this.undos.pop().undo();
      } catch {
        // Best effort: the process is leaving.
      }
    }
  }

  undoNow() {
    while (this.undos.length > 0) {
      try {
        this.undos.pop().undoNow();
      } catch {
        // Best effort: the process is leaving.
      }
    }
  }

  async fail(error) {
    console.error(`\n${this.name} FAILED at step "${this.currentStep}": ${error?.message ?? error}`);
    for (const { title, tail } of this.logs) {
      const text = tail().trim();
      if (text) console.error(title ? `--- ${title} (last lines) ---\n${text}` : text);
    }
    await this.undo();
    process.exit(1);
  }
}

// Items joined with commas, broken into lines that fit a terminal.
function wrapList(items, indent) {
  const lines = [];
  let current = '';
  for (const item of items) {
    const next = current === '' ? item : `${current}, ${item}`;
    if (indent.length + next.length > 96 && current !== '') {
      lines.push(`${current},`);
      current = item;
    } else {
      current = next;
    }
  }
  lines.push(current);
  return lines.map((line) => indent + line).join('\n');
}

// The session after the handshake, as steps of `run` with the connected `client`.
export async function demoSession(run, client) {
  const say = (text) => run.say(text);
  // Calls a tool, printing the call; returns the envelope's data.
  async function call(name, args) {
    say(`  → ${name}${args === undefined ? '' : ` ${JSON.stringify(args)}`}`);
    const envelope = await callEnvelope(client, name, args);
    return envelope.data;
  }

  // Follows a job, printing a line whenever its status or progress moves. `progressOf` gives the
  // percentage where the job reports one.
  async function follow(label, poll, progressOf = () => undefined) {
    let last = '';
    const settled = (job) => job.status === JobStatus.done || job.status === JobStatus.failed;
    return pollUntil(poll, settled, {
      intervalMs: 500,
      timeoutMs: 120_000,
      onValue: (job) => {
        const progress = progressOf(job);
        const status = statusNames[job.status] ?? `status ${job.status}`;
        const line = progress === undefined ? status : `${status} ${progress}%`;
        if (line !== last) say(`    ${label}: ${line}`);
        last = line;
      },
    });
  }

  await run.step('list the tools', async () => {
    const { tools } = await client.listTools();
    say(`  ${tools.length} tools:`);
    say(wrapList(tools.map((tool) => tool.name), '    '));
  });

  await run.step('account and credits', async () => {
    const user = await call('get_user_info');
    say(`    ${user.name} (${user.id})`);
    say(`    custom presenters ${user.custom_person_nums} of ${user.custom_person_limit}, ` +
        `video seconds ${user.video_create_seconds} of ${user.video_create_limit}`);
    const credits = await call('get_user_duration');
    say(`    balance ${credits.resi_total_bean} Tarnwell豆, ` +
        `spent in the last 30 days ${credits.bean_day30}`);
  });

  const picked = {};
  await run.step('pick a public voice and presenter', async () => {
    const voices = await call('list_common_audio', { page: 1, size: 10 });
    say(`    ${voices.page_info.total_count} public voices, first page:`);
    say(wrapList(voices.list.map((voice) => `${voice.name} (${voice.lang})`), '      '));
    const voice = voices.list[0];
    picked.voice = voice.id;
    say(`    voice: ${voice.name}, ${voice.desc} [${voice.id}]`);

    const persons = await call('list_common_dp', { page: 1, size: 10 });
    say(`    ${persons.page_info.total_count} public presenters:`);
    say(wrapList(persons.list.map((person) => person.name), '      '));
    const person = persons.list[0];
    picked.person = person.id;
    picked.figure = person.figures[0].type;
    say(`    presenter: ${person.name}, figure "${picked.figure}", ` +
        `${person.width}×${person.height} [${person.id}]`);
  });

  await run.step('upload a file', async () => {
    const upload = await call('create_upload_url', {
      service: 'customised_person',
      name: 'demo-material.mp4',
    });
    say(`    file ${upload.file_id} (${upload.mime_type})`);
    say(`    sign_url ${upload.sign_url.split('?')[0]}?signature=…`);
    const bytes = Buffer.from('demo material: a stand-in for a presenter video\n'.repeat(64));
    say(`  → PUT ${bytes.length} bytes to sign_url`);
    const put = await fetch(upload.sign_url, { method: 'PUT', body: bytes });
    if (!put.ok) throw new Error(`the upload answered HTTP ${put.status}: ${await put.text()}`);
    say(`    HTTP ${put.status}`);
    picked.file = upload.file_id;

    const files = await call('file_list', {
      service: 'customised_person',
      order: 'create_time_desc',
    });
    const listed = files.list.find((file) => file.id === upload.file_id);
    if (!listed) throw new Error(`file_list does not show ${upload.file_id}`);
    say(`    listed: ${listed.id}, ${listed.bytes} bytes; ` +
        `${files.page_info.total_count} file(s) in all`);
  });

  await run.step('synthesise speech', async () => {
    const task = await call('create_audio_task', {
      audio_man: picked.voice,
      speed: 1,
      text: { text: '欢迎使用 Tarnwell 数字人平台。这是一段由助手生成的语音。' },
    });
    say(`    task ${task.task_id}`);
    const args = { task_id: task.task_id };
    say(`  → get_audio_task_state ${JSON.stringify(args)} (every 0.5 s)`);
    const state = await follow(
      'speech',
      async () => (await callEnvelope(client, 'get_audio_task_state', args)).data,
    );
    if (state.status !== JobStatus.done) {
      throw new Error(`the speech task failed: ${state.errMsg || state.errReason}`);
    }
    say(`    audio ${state.full.url}`);
    say(`    ${state.full.duration} s, ${state.subtitles.length} subtitle line(s)`);
  });

  await run.step('render a video and follow it to completion', async () => {
    const videoId = await call('create_video', {
      person: {
        id: picked.person,
        figure_type: picked.figure,
        x: 0,
        y: 480,
        width: 1080,
        height: 1920,
      },
      audio: {
        type: 'tts',
        tts: {
          text: ['大家好，我是你的数字人主播。今天带你快速了解我们的新产品。'],
          speed: 1,
          audio_man: picked.voice,
        },
      },
      bg_color: '#EDEDED',
      subtitle_config: { show: true },
      screen_width: 1080,
      screen_height: 1920,
    });
    picked.video = videoId;
    say(`    video ${videoId}`);
    const args = { id: videoId };
    say(`  → video ${JSON.stringify(args)} (every 0.5 s)`);
    const video = await follow(
      'render',
      async () => (await callEnvelope(client, 'video', args)).data,
      (v) => v.progress,
    );
    if (video.status !== JobStatus.done) throw new Error(`the render failed: ${video.msg}`);
    say(`    ${video.duration} s video at ${video.video_url}`);
    const credits = await call('get_user_duration');
    say(`    balance now ${credits.resi_total_bean} Tarnwell豆`);
  });

  await run.step('list and delete', async () => {
    const videos = await call('video_list', { page: 1, page_size: 10 });
    for (const video of videos.list) say(`    ${video.id}: ${statusNames[video.status]}`);
    await call('delete_video', { id: picked.video });
    await call('delete_file', { id: picked.file });
    const left = await call('video_list', { page: 1, page_size: 10 });
    if (left.list.some((video) => video.id === picked.video)) {
      throw new Error('the deleted video is still listed');
    }
    say(`    ${left.list.length} video(s) left`);
  });
}

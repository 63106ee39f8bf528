import { CallToolResultSchema } from '@modelcontextprotocol/sdk/types.js';
import { startSandbox, videoArguments } from './lib/harness.mjs';
import { Processes, makeWorkDir, startDeployment, connectHosted, answeringPort } from './lib/hosted.mjs';
const processes = new Processes(); const work = makeWorkDir();
const sandbox = await startSandbox({ jobSeconds: 4 });
try {
  const d = await startDeployment(processes, work.dir, sandbox.url, { instances: 3 });
  const { client, served } = await connectHosted(d.endpoint, d.tenant.key);
  await client.listTools();
  const tasks = client.experimental.tasks;
  let taskId;
  for await (const m of tasks.callToolStream({ name: 'create_video', arguments: await videoArguments(client, 'x') }, undefined, { task: {} })) { if (m.type === 'taskCreated') { taskId = m.task.taskId; break; } }
  const t0 = Date.now();
  const n = served.length;
  const waiting = tasks.getTaskResult(taskId, CallToolResultSchema).then((r) => ({ ok: r }), (e) => ({ err: e.message }));
  while (!served.slice(n).some((e) => e.rpc.includes('tasks/result'))) await new Promise((r) => setTimeout(r, 20));
  const entry = served.slice(n).find((e) => e.rpc.includes('tasks/result'));
  console.log('headers after', Date.now() - t0, 'ms', entry);
  const victim = d.instances.find((i) => i.port === answeringPort(entry));
  await victim.stop('SIGKILL');
  const first = await waiting;
  console.log('first wait:', JSON.stringify(first).slice(0, 200), Date.now() - t0);
  const r = await tasks.getTaskResult(taskId, CallToolResultSchema);
  console.log('second:', r.structuredContent?.finished, served.slice(-1));
  await client.close();
} finally { await processes.stopAll(); await sandbox.stop(); work.remove(); }

// A whole session against the local sandbox platform, driven by the official MCP TypeScript
// client the way an assistant would drive the server (lib/demo-flow.mjs): list the tools, look at
// the account, pick a voice and a presenter, upload a file, synthesise speech, render a video and
// follow it to the end, then list and clean up. Prints a short transcript; exits non-zero naming
// the step that broke. The sandbox is stopped and the token cache folder removed on every way out.
import { DemoRun, demoSession } from './lib/demo-flow.mjs';
import {
  connectServer,
  makeSourceDir,
  serverCommandLine,
  serverEnv,
  startSandbox,
} from './lib/harness.mjs';

const kJobSeconds = 4;

const run = new DemoRun('demo', 'stopping the sandbox');
let client;
let serverStderr = () => '';
run.log('server stderr', () => serverStderr());

await run.step('start the sandbox platform', async () => {
  const sandbox = await startSandbox({ jobSeconds: kJobSeconds });
  run.onExit(() => sandbox.stopNow());
  run.log('sandbox stderr', sandbox.stderrTail);
  run.say(`  sandbox at ${sandbox.url} (jobs take ${kJobSeconds} s)`);
  const sourceDir = makeSourceDir();
  run.onExit(() => sourceDir.remove());
  run.say(`  token cache in ${sourceDir.dir}`);

  run.currentStep = 'start the server under the MCP client';
  const session = await connectServer(serverEnv(sandbox.url, sourceDir.dir), {
    name: 'tarnwell-demo',
  });
  client = session.client;
  serverStderr = session.stderr;
  run.onExit(() => session.transport.close());
  const info = client.getServerVersion();
  const protocol = session.transport.protocolVersion;
  run.say(`  server ${serverCommandLine.join(' ')}`);
  run.say(`  connected: ${info.name} ${info.version}, protocol ${protocol}`);
});

await demoSession(run, client);

run.currentStep = 'shut down';
await client.close();
run.undoNow();
run.say('\ndemo finished: every step succeeded');

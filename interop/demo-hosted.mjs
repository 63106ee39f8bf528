// The demo's session through a hosted deployment on loopback: the sandbox platform, Redis, two
// instances of the server in hosted mode sharing it, one tenant with a fresh API key, and nginx
// in front (deploy/nginx-loopback.conf.in). The official MCP TypeScript client reaches nginx over
// Streamable HTTP with the key in its Authorization header and runs lib/demo-flow.mjs, each
// request going to either instance. Every process is stopped and the folder removed on every way
// out, Ctrl-C included.
import { DemoRun, demoSession } from './lib/demo-flow.mjs';
import { startSandbox } from './lib/harness.mjs';
import {
  Processes,
  connectHosted,
  hostedUnavailable,
  makeWorkDir,
  answeringPort,
  startDeployment,
} from './lib/hosted.mjs';

const kJobSeconds = 4;
const kInstances = 2;

const run = new DemoRun('demo-hosted', 'stopping every process');
const processes = new Processes();
let client;
let session;
let deployment;

await run.step('start the sandbox, Redis, two instances and nginx', async () => {
  const unavailable = hostedUnavailable();
  if (unavailable) throw new Error(unavailable);
  const work = makeWorkDir();
  run.onExit(() => work.remove());
  const sandbox = await startSandbox({ jobSeconds: kJobSeconds });
  run.onExit(() => sandbox.stop(), () => sandbox.stopNow());
  run.log('sandbox stderr', sandbox.stderrTail);
  run.say(`  sandbox at ${sandbox.url} (jobs take ${kJobSeconds} s)`);

  run.onExit(() => processes.stopAll(), () => processes.stopAllNow());
  run.log('', () => processes.tails());
  deployment = await startDeployment(processes, work.dir, sandbox.url, {
    instances: kInstances,
  });
  run.say(`  redis at ${deployment.redis.url}`);
  for (const instance of deployment.instances) {
    run.say(`  ${instance.name} at ${instance.url} (pid ${instance.pid})`);
  }
  run.say(`  tenant "${deployment.tenant.id}" in ${deployment.tenantsFile}, ` +
      `its API key ${deployment.tenant.key.slice(0, 6)}…`);
  run.say(`  nginx at ${deployment.nginx.url}, round-robin over ${kInstances} instances`);

  run.currentStep = 'connect the MCP client through nginx';
  session = await connectHosted(deployment.endpoint, deployment.tenant.key, {
    name: 'tarnwell-demo-hosted',
  });
  client = session.client;
  run.onExit(() => client.close());
  const info = client.getServerVersion();
  run.say(`  POST ${deployment.endpoint} with Authorization: Bearer …`);
  run.say(`  connected: ${info.name} ${info.version}, protocol ` +
      `${session.transport.protocolVersion}, session ${session.transport.sessionId?.slice(0, 12)}…`);
});

await demoSession(run, client);

await run.step('who served the requests', async () => {
  for (const instance of deployment.instances) {
    const count = session.served.filter((entry) => answeringPort(entry) === instance.port).length;
    run.say(`    ${instance.name} (port ${instance.port}): ${count} request(s)`);
  }
});

run.currentStep = 'shut down';
await run.undo();
run.say('\ndemo-hosted finished: every step succeeded; every process stopped');

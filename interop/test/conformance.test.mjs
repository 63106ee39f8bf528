// The official conformance suite (@modelcontextprotocol/conformance) runs its server scenarios
// against a hosted instance. The suite's client sends no API key, so a small proxy in front adds
// the tenant's key to every request and passes the rest through as it comes (event streams
// included). conformance-baseline.yml lists the scenarios that need tools, prompts or resources
// this server does not have, each with its reason; any other failure fails the test.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';

import { makeSourceDir, startSandbox } from '../lib/harness.mjs';
import {
  Processes,
  freePort,
  hostedUnavailable,
  makeWorkDir,
  startDeployment,
} from '../lib/hosted.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const interopDir = path.resolve(here, '..');
const skip = hostedUnavailable();

let sandbox;
let sourceDir;
let work;
let proxy;
let endpoint;
const processes = new Processes();

// Forwards every request to `upstream` with `Authorization: Bearer key`, keeping the client's
// Host and Origin, streaming both ways; a client that goes away ends the upstream request.
function keyProxy(upstream, key, port) {
  const server = http.createServer((request, response) => {
    const headers = { ...request.headers, authorization: `Bearer ${key}` };
    const forwarded = http.request(
      { host: upstream.hostname, port: upstream.port, path: request.url, method: request.method, headers },
      (answer) => {
        response.writeHead(answer.statusCode, answer.headers);
        answer.pipe(response);
      },
    );
    forwarded.on('error', () => response.destroy());
    response.on('close', () => forwarded.destroy());
    request.pipe(forwarded);
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  if (skip) return;
  sandbox = await startSandbox();
  sourceDir = makeSourceDir();
  work = makeWorkDir();
  const port = await freePort();
  const deployment = await startDeployment(processes, work.dir, sandbox.url, {
    instances: 1,
    nginx: false,
    extra: { TARNWELL_ALLOWED_HOSTS: `127.0.0.1:${port},localhost:${port}` },
  });
  proxy = await keyProxy(new URL(deployment.instances[0].url), deployment.tenant.key, port);
  endpoint = `http://127.0.0.1:${port}/mcp`;
});

after(async () => {
  await new Promise((resolve) => (proxy ? proxy.close(resolve) : resolve()));
  await processes.stopAll();
  await sandbox?.stop();
  sourceDir?.remove();
  work?.remove();
});

// Runs the suite's CLI to its end: its exit status and output.
function conformance(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(
      process.execPath,
      [path.join(interopDir, 'node_modules', '.bin', 'conformance'), ...args],
      { cwd: work.dir, stdio: ['ignore', 'pipe', 'pipe'] },
    );
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    child.on('error', reject);
    child.on('exit', (status) => resolve({ status, output }));
  });
}

describe('the official conformance suite against the hosted mode', { skip }, () => {
  it('passes every server scenario but those the baseline lists', async () => {
    const { status, output } = await conformance([
      'server',
      '--url',
      endpoint,
      '--expected-failures',
      path.join(interopDir, 'conformance-baseline.yml'),
    ]);
    // The suite prints which scenarios failed unexpectedly, and which in the baseline passed.
    const plain = output.replace(/\x1b\[[0-9;]*m/g, '');
    assert.equal(status, 0, plain.slice(-6000));
    assert.match(plain, /server-initialize/);
  });
});

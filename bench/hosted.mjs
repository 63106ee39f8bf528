#!/usr/bin/env node
// The hosted mode's benchmark (`make bench-hosted`): figures printed, never judged. Against the
// sandbox, side by side in one run with bench/hosted-peer (the official TypeScript SDK's
// Streamable HTTP server forwarding the same tool):
//
//   floor         a bare keep-alive round trip to the instance (GET /healthz), one request
//                 of the sandbox's /open/v1/user_info with a valid token on a kept connection,
//                 and one GET from Redis (where each call reads its tenant's token)
//   one client    warm tools/call get_user_info, p50 and p99, against the HTTP and platform
//                 floors summed, and p50 against all three
//   200 clients   each with its own session and connection, calling in a loop for --seconds
//                 while the platform answers each request --latency-ms late (20 ms, then 2 ms;
//                 a comma-separated list): calls per second, beside the bound the latency sets,
//                 p50 and p99, ours (TARNWELL_HTTP_WORKERS threads run the calls; --workers
//                 sets it) against the peer's
//   idle streams  the VmRSS rise of a fresh instance over --streams open GET /mcp event streams,
//                 per stream (from many loopback addresses: an instance takes at most 256
//                 connections from one)
//   10,000        --many streams held open on that instance, and its VmRSS then
//   token lapse   3 instances sharing Redis, 100 concurrent calls to each just after the
//                 tenant's token lapsed (sandbox --token-ttl with the lapse exactly where the
//                 server sees it): the token requests the sandbox counted (/sandbox/stats)
//
// Each figure with a target of the hosted mode shows it and whether this run met it, as bench/run
// does; the exit status says only whether the benchmark itself ran.
//
// Clients speak 2025-11-25 Streamable HTTP with node's http module (keep-alive agents, one
// connection per client) from --threads worker threads, so that the driver is not what limits
// the throughput. Open streams need a file descriptor each in the driver and in the instance:
// `make bench-hosted` raises the soft limit (ulimit -n) to the hard one first.
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { mkdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { availableParallelism } from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { fileURLToPath } from 'node:url';

import { childEnv, sandboxAppId, sandboxAppSecret, startSandbox } from '../interop/lib/harness.mjs';
import {
  Processes,
  hostedUnavailable,
  makeWorkDir,
  startDeployment,
  startListening,
} from '../interop/lib/hosted.mjs';

const kProtocol = '2025-11-25';
const here = path.dirname(fileURLToPath(import.meta.url));

// --- one client of the Streamable HTTP endpoint --------------------------------------------

// One POST of `message` to `url` on `agent`: { status, headers, messages } where messages are
// the JSON-RPC messages of a JSON or event-stream answer.
function post(url, agent, headers, message) {
  const body = JSON.stringify(message);
  return new Promise((resolve, reject) => {
    const req = http.request(url, {
      method: 'POST',
      agent,
      headers: {
        'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream',
        'Content-Length': Buffer.byteLength(body),
        ...headers,
      },
    }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('error', reject);
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        const type = res.headers['content-type'] ?? '';
        let messages = [];
        try {
          if (type.startsWith('text/event-stream')) {
            messages = text.split(/\r?\n\r?\n/)
              .map((event) => event.split(/\r?\n/).filter((l) => l.startsWith('data:'))
                .map((l) => l.slice(5).trimStart()).join('\n'))
              .filter(Boolean).map((data) => JSON.parse(data));
          } else if (type.startsWith('application/json') && text) {
            messages = [JSON.parse(text)];
          }
        } catch (error) {
          reject(new Error(`POST ${message.method}: unreadable answer ${text.slice(0, 300)}`));
          return;
        }
        resolve({ status: res.statusCode, headers: res.headers, messages, text });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

class McpClient {
  constructor(url, key) {
    this.url = url;
    this.agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    this.headers = { Authorization: `Bearer ${key}` };
    this.nextId = 1;
  }

  async initialize() {
    const reply = await post(this.url, this.agent, this.headers, {
      jsonrpc: '2.0', id: 0, method: 'initialize',
      params: { protocolVersion: kProtocol, capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
    });
    const sessionId = reply.headers['mcp-session-id'];
    if (reply.status !== 200 || !reply.messages[0]?.result) {
      throw new Error(`initialize answered ${reply.status}: ${reply.text.slice(0, 300)}`);
    }
    this.headers = { ...this.headers, 'MCP-Protocol-Version': kProtocol };
    if (sessionId) this.headers['Mcp-Session-Id'] = sessionId;
    this.sessionId = sessionId;
    const initialized = await post(this.url, this.agent, this.headers,
      { jsonrpc: '2.0', method: 'notifications/initialized' });
    if (initialized.status !== 202) throw new Error(`initialized answered ${initialized.status}`);
    return this;
  }

  // One tools/call of get_user_info; throws unless the platform's envelope says code 0.
  async call() {
    const id = this.nextId++;
    const reply = await post(this.url, this.agent, this.headers, {
      jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'get_user_info', arguments: {} },
    });
    const answer = reply.messages.find((message) => message.id === id);
    const text = answer?.result?.content?.[0]?.text;
    if (reply.status !== 200 || answer?.result?.isError || !text || JSON.parse(text).code !== 0) {
      throw new Error(`tools/call answered ${reply.status}: ${reply.text.slice(0, 300)}`);
    }
  }

  close() {
    this.agent.destroy();
  }
}

// Round trips of one keep-alive GET of `url`, in microseconds.
async function getLoop(url, count, headers = {}) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const times = [];
  for (let i = 0; i < count; ++i) {
    const start = process.hrtime.bigint();
    await new Promise((resolve, reject) => {
      http.get(url, { agent, headers }, (res) => {
        res.resume();
        res.on('end', () => (res.statusCode === 200 ? resolve() : reject(
          new Error(`GET ${url} answered ${res.statusCode}`))));
      }).on('error', reject);
    });
    times.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  agent.destroy();
  return times;
}

// `count` GETs of an absent key from the Redis at `url`, one after another on one connection:
// each one's time in µs (a call reads its tenant's token from the shared state).
async function redisLoop(url, count) {
  const { hostname, port } = new URL(url);
  const socket = net.connect(Number(port), hostname);
  await once(socket, 'connect');
  socket.setNoDelay(true);
  const times = [];
  for (let i = 0; i < count; ++i) {
    const start = process.hrtime.bigint();
    socket.write('GET tarnwell:bench:absent\r\n');
    const [reply] = await once(socket, 'data');
    if (reply.toString() !== '$-1\r\n') throw new Error(`Redis answered ${reply}`);
    times.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  socket.destroy();
  return times;
}

// --- worker threads: many clients calling in a loop -----------------------------------------

if (!isMainThread) {
  const { url, key, clients, seconds } = workerData;
  const sessions = await Promise.all(
    Array.from({ length: clients }, () => new McpClient(url, key).initialize()));
  parentPort.postMessage({ ready: true });
  const start = await new Promise((resolve) => parentPort.once('message', resolve));
  const deadline = start.at + seconds * 1000;
  const latencies = [];
  let errors = 0;
  let firstError;
  await Promise.all(sessions.map(async (session) => {
    while (Date.now() < deadline) {
      const began = process.hrtime.bigint();
      try {
        await session.call();
        latencies.push(Number(process.hrtime.bigint() - began) / 1000);
      } catch (error) {
        errors += 1;
        firstError ??= error.message;
      }
    }
  }));
  for (const session of sessions) session.close();
  parentPort.postMessage({ latencies, errors, firstError });
  process.exit(0);
}

// `clients` sessions against `url` spread over `threads` workers, calling for `seconds`:
// { rate, p50, p99, calls, errors }.
async function load(url, key, clients, seconds, threads) {
  const workers = Array.from({ length: threads }, (_, i) => new Worker(fileURLToPath(import.meta.url), {
    workerData: { url, key, seconds,
      clients: Math.floor(clients / threads) + (i < clients % threads ? 1 : 0) },
  }));
  const outcome = workers.map((worker) => new Promise((resolve, reject) => {
    worker.on('error', reject);
    worker.on('message', (message) => { if (!message.ready) resolve(message); });
  }));
  await Promise.all(workers.map((worker) => new Promise((resolve, reject) => {
    worker.once('error', reject);
    worker.once('message', resolve);
  })));
  const at = Date.now() + 50;
  for (const worker of workers) worker.postMessage({ at });
  const results = await Promise.all(outcome);
  const latencies = results.flatMap((r) => r.latencies);
  const errors = results.reduce((sum, r) => sum + r.errors, 0);
  const firstError = results.find((r) => r.firstError)?.firstError;
  return { rate: latencies.length / seconds, p50: percentile(latencies, 50),
    p99: percentile(latencies, 99), calls: latencies.length, errors, firstError };
}

// --- the main thread ----------------------------------------------------------------------


function percentile(values, p) {
  if (values.length === 0) return NaN;
  const ordered = Float64Array.from(values).sort();
  return ordered[Math.min(ordered.length - 1, Math.max(0, Math.round((p / 100) * (ordered.length - 1))))];
}

// VmRSS of a process, in KiB.
function rssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+)/m.exec(status)[1]);
}

// Opens `count` idle GET /mcp event streams of the session `client` on the instance at `url`,
// each on its own connection; resolves with the sockets once every stream answered 200 with
// text/event-stream (or rejects with the first other answer). The instance holds at most 256
// connections per client address, so the connections come from many addresses of 127.0.0.0/8,
// `kPerAddress` from each, as that many clients would.
const kPerAddress = 200;
let streamsOpened = 0;
function sourceAddress() {
  const k = Math.floor(streamsOpened++ / kPerAddress);
  return `127.1.${Math.floor(k / 250)}.${1 + (k % 250)}`;
}

async function openStreams(url, client, count) {
  const { hostname, port } = new URL(url);
  const head = [
    `GET /mcp HTTP/1.1`, `Host: ${hostname}:${port}`, 'Accept: text/event-stream',
    ...Object.entries(client.headers).map(([name, value]) => `${name}: ${value}`), '', '',
  ].join('\r\n');
  const sockets = [];
  const batch = 500;
  for (let done = 0; done < count; done += batch) {
    await Promise.all(Array.from({ length: Math.min(batch, count - done) }, () =>
      new Promise((resolve, reject) => {
        const socket = net.connect({ host: hostname, port: Number(port), localAddress: sourceAddress() },
          () => socket.write(head));
        let seen = '';
        const onData = (chunk) => {
          seen += chunk.toString('latin1');
          const end = seen.indexOf('\r\n\r\n');
          if (end < 0) return;
          socket.removeListener('data', onData);
          socket.on('data', () => {});
          const headers = seen.slice(0, end);
          if (!/^HTTP\/1\.1 200/.test(headers) || !/content-type:\s*text\/event-stream/i.test(headers)) {
            socket.destroy();
            reject(new Error(`GET /mcp answered ${headers.split('\r\n')[0]}`));
            return;
          }
          sockets.push(socket);
          resolve();
        };
        socket.on('data', onData);
        socket.on('error', reject);
      })));
  }
  return sockets;
}

// A new folder inside `dir` for another deployment.
let deployments = 0;
function freshDir(dir) {
  const made = path.join(dir, `deployment-${++deployments}`);
  mkdirSync(made, { mode: 0o711 });
  return made;
}

function closeSockets(sockets) {
  for (const socket of sockets) socket.destroy();
}

const us = (value) => `${value.toFixed(0)} µs`;
const ms = (value) => `${(value / 1000).toFixed(2)} ms`;

// Rows of [name, ours, peer or floor, ratio, target, met]: `met` true or false is printed as
// "met" or "MISSED" (a figure, not a verdict: the exit status does not depend on it).
function table(rows) {
  const cells = rows.map((row) => Array.from({ length: 6 }, (_, i) => {
    if (i < 5) return String(row[i] ?? '');
    return row[5] === undefined ? '' : row[5] ? 'met' : 'MISSED';
  }));
  const widths = [0, 1, 2, 3, 4, 5].map((i) => Math.max(...cells.map((row) => row[i].length)));
  for (const row of cells) {
    console.log(row.map((cell, i) => (i === 0 || i >= 4 ? cell.padEnd(widths[i])
      : cell.padStart(widths[i]))).join('  ').trimEnd());
  }
}

async function main() {
  const { values: args } = parseArgs({
    options: {
      quick: { type: 'boolean', default: false },
      clients: { type: 'string', default: '200' },
      seconds: { type: 'string' },
      'latency-ms': { type: 'string', default: '20,2' },
      calls: { type: 'string' },
      streams: { type: 'string' },
      many: { type: 'string' },
      threads: { type: 'string', default: String(Math.max(1, Math.min(4, availableParallelism() - 1))) },
      workers: { type: 'string' },
      help: { type: 'boolean', default: false },
    },
  });
  if (args.help) {
    console.log('usage: bench/hosted.mjs [--quick] [--clients N] [--seconds S] [--latency-ms MS[,MS]] ' +
      '[--calls N] [--streams N] [--many N] [--threads N] [--workers N]\n(see the comment at its top)');
    return;
  }
  const unavailable = hostedUnavailable();
  if (unavailable) throw new Error(unavailable);
  const quick = args.quick;
  const clients = Number(args.clients);
  const seconds = Number(args.seconds ?? (quick ? 3 : 10));
  const platformLatencies = args['latency-ms'].split(',').map(Number);
  const calls = Number(args.calls ?? (quick ? 300 : 2000));
  const streamCount = Number(args.streams ?? (quick ? 200 : 1000));
  const many = Number(args.many ?? (quick ? 1000 : 10_000));
  const threads = Number(args.threads);
  // The instance's tool-call threads: its default unless --workers.
  // The tenant's limits stay out of the figures: the benchmark is one tenant at full load.
  const extra = { TARNWELL_TENANT_CALLS: '0', ...(args.workers ? { TARNWELL_HTTP_WORKERS: args.workers } : {}) };
  const workers = args.workers ?? process.env.TARNWELL_HTTP_WORKERS ?? '256';

  const processes = new Processes();
  const work = makeWorkDir('tarnwell-bench-hosted-');
  const rows = [['', 'tarnwell', 'peer or floor', 'ratio', 'target']];
  const notes = [];
  let sandbox;
  try {
    // The sandbox serves every connection on a thread of its own: enough for every client.
    sandbox = await startSandbox({ args: ['--threads', String(clients + 300)] });
    const deployment = await startDeployment(processes, work.dir, sandbox.url,
      { instances: 1, nginx: false, extra });
    const [instance] = deployment.instances;
    const key = deployment.tenant.key;
    const endpoint = `${instance.url}/mcp`;
    const peer = processes.track(await startListening('peer', process.execPath,
      [path.join(here, 'hosted-peer', 'server.mjs')], {
        ...childEnv(), PEER_PLATFORM: sandbox.url, PEER_APP_ID: sandboxAppId,
        PEER_APP_SECRET: sandboxAppSecret,
        PEER_KEY_SHA256: createHash('sha256').update(key).digest('hex'),
      }));
    const peerEndpoint = `${peer.url}/mcp`;
    console.error(`bench: instance ${instance.url} (pid ${instance.pid}), peer ${peer.url} ` +
      `(pid ${peer.pid}), sandbox ${sandbox.url}`);

    // Floors and one client, the platform answering at once.
    const token = await platformToken(sandbox.url);
    const one = await new McpClient(endpoint, key).initialize();
    for (let i = 0; i < 200; ++i) await one.call();
    const healthz = await getLoop(`${instance.url}/healthz`, calls);
    const platform = await getLoop(`${sandbox.url}/open/v1/user_info`, calls,
      { access_token: token, 'Accept-Encoding': 'gzip' });
    const state = await redisLoop(deployment.redis.url, calls);
    const callTimes = [];
    for (let i = 0; i < calls; ++i) {
      const began = process.hrtime.bigint();
      await one.call();
      callTimes.push(Number(process.hrtime.bigint() - began) / 1000);
    }
    one.close();
    const floor50 = percentile(healthz, 50) + percentile(platform, 50);
    const floor99 = percentile(healthz, 99) + percentile(platform, 99);
    rows.push(['HTTP floor: GET /healthz, keep-alive, p50', us(percentile(healthz, 50))]);
    rows.push(['platform: GET /open/v1/user_info, kept connection, p50', us(percentile(platform, 50))]);
    rows.push(['shared state: GET from Redis, kept connection, p50', us(percentile(state, 50))]);
    rows.push([`warm tools/call get_user_info, one client, p50 (${calls} calls)`,
      us(percentile(callTimes, 50)), us(floor50), `${(percentile(callTimes, 50) / floor50).toFixed(2)}×`]);
    rows.push(['warm tools/call get_user_info, one client, p99', us(percentile(callTimes, 99)),
      us(floor99), `${(percentile(callTimes, 99) / floor99).toFixed(2)}×`]);
    rows.push(['warm tools/call p50 against the bare round trip alone', us(percentile(callTimes, 50)),
      us(percentile(healthz, 50)), `${(percentile(callTimes, 50) / percentile(healthz, 50)).toFixed(2)}×`,
      '≤ 2×', percentile(callTimes, 50) <= 2 * percentile(healthz, 50)]);
    const floors50 = floor50 + percentile(state, 50);
    rows.push(['warm tools/call p50 against the three floors summed', us(percentile(callTimes, 50)),
      us(floors50), `${(percentile(callTimes, 50) / floors50).toFixed(2)}×`]);

    // Many clients at once against a platform with a fixed latency, for each latency asked for:
    // at 20 ms the platform's wait bounds the calls per second (clients / latency), at a few ms
    // the servers' own work does.
    for (const latencyMs of platformLatencies) {
      await setDelay(sandbox.url, latencyMs);
      const ours = await load(endpoint, key, clients, seconds, threads);
      const theirs = await load(peerEndpoint, key, clients, seconds, threads);
      await setDelay(sandbox.url, 0);
      const ceiling = clients / (latencyMs / 1000);
      rows.push([`${clients} clients, platform ${latencyMs} ms, ${workers} workers: calls/s`,
        ours.rate.toFixed(0),
        theirs.rate.toFixed(0), `${(ours.rate / theirs.rate).toFixed(2)}×`, '≥ 10× peer',
        ours.rate >= 10 * theirs.rate]);
      rows.push([`  the platform's bound, ${clients} / ${latencyMs} ms: calls/s`, ceiling.toFixed(0),
        '', `${(ceiling / theirs.rate).toFixed(2)}× peer`]);
      rows.push([`  p50`, ms(ours.p50), ms(theirs.p50)]);
      rows.push([`  p99`, ms(ours.p99), ms(theirs.p99),
        `${(ours.p99 / ours.p50).toFixed(2)}× p50`, '< 3× p50', ours.p99 < 3 * ours.p50]);
      for (const [who, run] of [['tarnwell', ours], ['peer', theirs]]) {
        if (run.errors > 0) {
          notes.push(`${who}, platform ${latencyMs} ms: ${run.errors} failed calls under load, first: ${run.firstError}`);
        }
      }
    }

    // Idle event streams on a fresh instance (nothing else ran there, so that memory freed by
    // earlier work does not hide the streams' own): its resident set per stream, then many held
    // at once.
    await processes.stopAll();
    const fresh = await startDeployment(processes, freshDir(work.dir), sandbox.url,
      { instances: 1, nginx: false, extra });
    const [streamed] = fresh.instances;
    const streamer = await new McpClient(`${streamed.url}/mcp`, fresh.tenant.key).initialize();
    try {
      const before = rssKiB(streamed.pid);
      const some = await openStreams(streamed.url, streamer, streamCount);
      const after = rssKiB(streamed.pid);
      const perStream = (after - before) / streamCount;
      rows.push([`VmRSS per open idle event stream (${streamCount} streams)`,
        `${perStream.toFixed(1)} KiB`, '', '', '≤ 64 KiB', perStream <= 64]);
      const more = await openStreams(streamed.url, streamer, many - streamCount);
      const rss = rssKiB(streamed.pid);
      const held = [...some, ...more].filter((socket) => !socket.destroyed).length;
      rows.push([`${many} open streams, one process: VmRSS (${held} still open)`,
        `${(rss / 1024).toFixed(1)} MiB`, '', '', '≤ 1 GiB, all held',
        rss <= 1024 * 1024 && held === many]);
      closeSockets(some);
      closeSockets(more);
    } catch (error) {
      notes.push(`open streams: ${error.message}`);
    }
    streamer.close();
    await processes.stopAll();

    const tokenRequests = await tokenLapse();
    rows.push(['token requests, 3 instances × 100 calls at a lapse', String(tokenRequests), '', '',
      'exactly 1', tokenRequests === 1]);
  } finally {
    await processes.stopAll();
    await sandbox?.stop();
    work.remove();
  }
  console.log();
  table(rows);
  for (const note of notes) console.log(`note: ${note}`);
}

async function platformToken(url) {
  const reply = await fetch(`${url}/open/v1/access_token`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ app_id: 'sandbox-app', secret_key: 'sandbox-secret' }),
  });
  return (await reply.json()).data.access_token;
}

async function setDelay(url, delayMs) {
  const reply = delayMs > 0
    ? await fetch(`${url}/sandbox/faults`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: '/open/v1/user_info', delay_ms: delayMs }) })
    : await fetch(`${url}/sandbox/faults`, { method: 'DELETE' });
  if (!reply.ok) throw new Error(`/sandbox/faults answered ${reply.status}`);
}

// Three instances sharing Redis, the token issued for kTtl seconds and seen lapsing exactly
// then (its expire_in shown 300 s later, the margin the server keeps); after the lapse, 100
// concurrent calls to each: the token requests the sandbox counted meanwhile.
async function tokenLapse() {
  const kTtl = 4;
  const processes = new Processes();
  const work = makeWorkDir('tarnwell-bench-lapse-');
  try {
    const sandbox = processes.track(await startSandbox({
      args: ['--token-ttl', String(kTtl), '--expire-in-skew', '300', '--threads', '400'] }));
    const deployment = await startDeployment(processes, work.dir, sandbox.url,
      { instances: 3, nginx: false, extra: { TARNWELL_TENANT_CALLS: '0' } });
    const perInstance = await Promise.all(deployment.instances.map((instance) => Promise.all(
      Array.from({ length: 100 }, () => new McpClient(`${instance.url}/mcp`, deployment.tenant.key).initialize()))));
    // Every instance has the token before it lapses (shared, that is one token request).
    const warmed = Date.now();
    for (const clients of perInstance) await clients[0].call();
    // Waiting is the point here: the token must lapse.
    await new Promise((resolve) => setTimeout(resolve, (kTtl + 1) * 1000 - (Date.now() - warmed)));
    const before = (await sandbox.stats()).token_requests;
    await Promise.all(perInstance.flat().map((client) => client.call()));
    const after = (await sandbox.stats()).token_requests;
    for (const client of perInstance.flat()) client.close();
    return after - before;
  } finally {
    await processes.stopAll();
    work.remove();
  }
}

await main().catch((error) => {
  console.error(`bench-hosted: ${error.stack ?? error}`);
  process.exitCode = 1;
});

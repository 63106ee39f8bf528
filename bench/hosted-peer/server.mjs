// The hosted benchmark's peer: the official TypeScript SDK's (1.x) Streamable HTTP server doing
// the forwarding the hosted mode does for one tool, get_user_info → GET /open/v1/user_info of the
// platform with its access token, its reply's text as the result. Sessions as the SDK's own
// example keeps them (a transport and a server per session, in a map); the API key is checked as
// a SHA-256 compared in constant time. Uses interop/'s packages.
//
// Settings: PEER_PLATFORM (the platform's base URL), PEER_APP_ID, PEER_APP_SECRET, PEER_KEY_SHA256
// (of the key clients send as "Authorization: Bearer KEY"). Listens on a free loopback port and
// writes "listening on http://127.0.0.1:PORT" to stderr; ends on SIGTERM or SIGINT.
import { createHash, randomUUID, timingSafeEqual } from 'node:crypto';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../interop/package.json', import.meta.url));
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { isInitializeRequest } = require('@modelcontextprotocol/sdk/types.js');

const platform = process.env.PEER_PLATFORM;
const keyHash = Buffer.from(process.env.PEER_KEY_SHA256 ?? '', 'hex');
if (!platform || keyHash.length !== 32) {
  console.error('peer: PEER_PLATFORM and PEER_KEY_SHA256 must be set');
  process.exit(2);
}

// The platform's access token, fetched once and again when the platform refuses it.
let token;
async function fetchToken() {
  const reply = await fetch(`${platform}/open/v1/access_token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ app_id: process.env.PEER_APP_ID, secret_key: process.env.PEER_APP_SECRET }),
  });
  const envelope = await reply.json();
  if (envelope.code !== 0) throw new Error(`token request refused: ${JSON.stringify(envelope)}`);
  return envelope.data.access_token;
}

async function userInfo() {
  for (let attempt = 0; attempt < 2; ++attempt) {
    token ??= fetchToken();
    const reply = await fetch(`${platform}/open/v1/user_info`, {
      headers: { access_token: await token },
    });
    const text = await reply.text();
    if (JSON.parse(text).code === 0 || attempt === 1) return text;
    token = undefined;
  }
  throw new Error('unreachable');
}

function makeServer() {
  const server = new McpServer({ name: 'bench-peer', version: '1.0.0' });
  server.registerTool(
    'get_user_info',
    { description: "The account's name, id, limits and usage." },
    async () => ({ content: [{ type: 'text', text: await userInfo() }] }),
  );
  return server;
}

function authorized(req) {
  const match = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
  if (!match) return false;
  return timingSafeEqual(createHash('sha256').update(match[1]).digest(), keyHash);
}

async function readJson(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return JSON.parse(Buffer.concat(chunks).toString('utf8'));
}

function answer(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'text/plain' }).end(text);
}

const sessions = new Map();

const http = createServer(async (req, res) => {
  try {
    if (req.url === '/healthz') return answer(res, 200, 'ok');
    if (req.url !== '/mcp') return answer(res, 404, 'not found');
    if (!authorized(req)) {
      res.setHeader('WWW-Authenticate', 'Bearer realm="bench-peer"');
      return answer(res, 401, 'unauthorized');
    }
    const sessionId = req.headers['mcp-session-id'];
    let transport = sessionId === undefined ? undefined : sessions.get(sessionId);
    if (req.method === 'POST') {
      const body = await readJson(req);
      if (transport === undefined) {
        if (sessionId !== undefined || !isInitializeRequest(body)) {
          return answer(res, 404, 'no such session');
        }
        transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          onsessioninitialized: (id) => sessions.set(id, transport),
        });
        transport.onclose = () => sessions.delete(transport.sessionId);
        await makeServer().connect(transport);
      }
      return await transport.handleRequest(req, res, body);
    }
    if (transport === undefined) return answer(res, 404, 'no such session');
    return await transport.handleRequest(req, res);
  } catch (error) {
    if (!res.headersSent) answer(res, 500, String(error?.message ?? error));
    else res.end();
  }
});
http.keepAliveTimeout = 60_000;
http.headersTimeout = 65_000;
http.requestTimeout = 0;
http.maxConnections = 50_000;

http.listen(0, '127.0.0.1', () => {
  console.error(`listening on http://127.0.0.1:${http.address().port}`);
});
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    http.close();
    http.closeAllConnections();
    process.exit(0);
  });
}

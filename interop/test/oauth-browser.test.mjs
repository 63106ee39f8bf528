// The hosted mode's sign-in as a host runs it, in a real browser: the official 1.x client's OAuth
// support (discovery from the 401, registration, PKCE, the code exchange, refresh) drives Debian's
// Chromium through playwright-core to fill and send the sign-in page, against one instance with
// Redis and the sandbox. Clients register both ways hosts do: at /register and by the https URL
// of a metadata document this test serves with a certificate the server is told to trust. The
// page is kept as screenshots, in English and Chinese and at a phone's width, in the artefacts
// folder (TARNWELL_ARTEFACTS, which the build sets; build/artefacts otherwise).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { callEnvelope, sandboxAppId, sandboxAppSecret, serverBinary, startSandbox } from '../lib/harness.mjs';
import {
  Processes,
  deploymentKey,
  findProgram,
  freePort,
  hostedUnavailable,
  instanceEnv,
  makeWorkDir,
  privateDir,
  sandboxTenant,
  startListening,
  startRedis,
  writeTenantsFile,
} from '../lib/hosted.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const artefactsDir = process.env.TARNWELL_ARTEFACTS ?? path.join(repoRoot, 'build', 'artefacts');
const chromiumBinary = process.env.TARNWELL_CHROMIUM ?? findProgram('chromium');
const playwright = await import('playwright-core').catch(() => undefined);

function browserUnavailable() {
  const hosted = hostedUnavailable();
  if (hosted) return hosted;
  if (!playwright) return 'playwright-core is not installed (npm ci in interop installs it)';
  if (!chromiumBinary || spawnSync('test', ['-x', chromiumBinary]).status !== 0) {
    return `chromium is not installed${chromiumBinary ? ` at ${chromiumBinary}` : ''} ` +
      '(scripts/setup installs it; TARNWELL_CHROMIUM names another)';
  }
  if (spawnSync('openssl', ['version']).status !== 0) return 'openssl is not installed';
  return undefined;
}

// What the page says, by language.
const pageTexts = {
  en: {
    locale: 'en-US',
    lang: 'en',
    title: 'Sign in to tarnwell-api-mcp',
    wrongPair: 'The platform did not accept this app id and secret.',
  },
  zh: {
    locale: 'zh-CN',
    lang: 'zh-CN',
    title: '登录 tarnwell-api-mcp',
    wrongPair: '平台不接受这组 App ID 和 Secret。',
  },
};
// The sign-in button's colour in the page's style sheet: seen only when the content security
// policy lets the inline style apply.
const buttonColour = 'rgb(33, 81, 209)';

const base64url = (bytes) => Buffer.from(bytes).toString('base64url');

// A loopback server the browser returns to: each request to /callback is one arrival, with the
// query it carried.
async function startCallbackServer() {
  const waiting = [];
  const arrived = [];
  const server = createHttpServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    if (url.pathname === '/callback') {
      const params = Object.fromEntries(url.searchParams);
      const next = waiting.shift();
      if (next) next(params);
      else arrived.push(params);
    }
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end('<!DOCTYPE html><title>Signed in</title><p>You may close this window.</p>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/callback`,
    // The query of the next arrival.
    next: () => (arrived.length > 0
      ? Promise.resolve(arrived.shift())
      : new Promise((resolve) => waiting.push(resolve))),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// An https server on 127.0.0.1 with a fresh self-signed certificate (its file in `dir`) that
// serves one client metadata document at /client.json and counts the requests for it.
async function startDocumentHost(dir, documentFor) {
  const key = path.join(dir, 'document-key.pem');
  const cert = path.join(dir, 'document-cert.pem');
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt',
    'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', key, '-out', cert, '-days', '1',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1']);
  if (made.status !== 0) throw new Error(`openssl req failed: ${made.stderr}`);
  const host = { certFile: cert, fetches: 0 };
  const server = createHttpsServer({ key: readFileSync(key), cert: readFileSync(cert) },
    (request, response) => {
      if (request.url !== '/client.json') {
        response.writeHead(404).end();
        return;
      }
      host.fetches += 1;
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify(documentFor(host.url)));
    });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  host.url = `https://127.0.0.1:${server.address().port}/client.json`;
  host.close = () => new Promise((resolve) => server.close(resolve));
  return host;
}

// The host's side of OAuth, as the SDK asks for it, kept in memory; the person's part (the
// browser) is `signIn(authorizationUrl)`, which resolves with the query the browser came back
// with.
class HostProvider {
  constructor({ redirectUrl, clientName, clientMetadataUrl, signIn }) {
    this.redirect = redirectUrl;
    this.clientName = clientName;
    this.clientMetadataUrl = clientMetadataUrl;
    this.signIn = signIn;
    this.authorizationUrls = [];
    this.states = [];
    this.invalidated = [];
    this.saved = {};
  }

  get redirectUrl() {
    return this.redirect;
  }

  get clientMetadata() {
    return {
      client_name: this.clientName,
      redirect_uris: [this.redirect],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'none',
    };
  }

  state() {
    this.states.push(randomBytes(16).toString('base64url'));
    return this.states.at(-1);
  }

  clientInformation() {
    return this.saved.client;
  }

  saveClientInformation(information) {
    this.saved.client = information;
  }

  tokens() {
    return this.saved.tokens;
  }

  saveTokens(tokens) {
    this.saved.tokens = tokens;
  }

  saveCodeVerifier(verifier) {
    this.saved.verifier = verifier;
  }

  codeVerifier() {
    return this.saved.verifier;
  }

  invalidateCredentials(scope) {
    this.invalidated.push(scope);
    if (scope === 'all' || scope === 'tokens') delete this.saved.tokens;
    if (scope === 'all' || scope === 'client') delete this.saved.client;
  }

  async redirectToAuthorization(url) {
    this.authorizationUrls.push(url);
    this.returned = await this.signIn(url);
  }
}

// The transport's fetch, keeping each request's method, path, status and WWW-Authenticate.
function recordingFetch(seen) {
  return async (url, init = {}) => {
    const reply = await fetch(url, init);
    seen.push({
      method: init.method ?? 'GET',
      path: new URL(url).pathname,
      body: typeof init.body === 'string' ? init.body : String(init.body ?? ''),
      status: reply.status,
      challenge: reply.headers.get('www-authenticate') ?? '',
    });
    return reply;
  };
}

describe('signing in from a host in a real browser', { skip: browserUnavailable() }, () => {
  const processes = new Processes();
  let work;
  let sandbox;
  let instance;
  let origin;
  let endpoint;
  let callback;
  let documentHost;
  let browser;

  before(async () => {
    work = makeWorkDir('tarnwell-oauth-browser-');
    sandbox = await startSandbox();
    callback = await startCallbackServer();
    documentHost = await startDocumentHost(privateDir(work.dir, 'tls'), (url) => ({
      client_id: url,
      client_name: 'Browser Host (document)',
      redirect_uris: [callback.url],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'none',
    }));
    const redis = processes.track(await startRedis(work.dir));
    const tenant = sandboxTenant('team-a', sandbox.url);
    const port = await freePort();
    origin = `http://127.0.0.1:${port}`;
    endpoint = new URL('/mcp', origin);
    const env = instanceEnv({
      tenantsFile: writeTenantsFile(work.dir, [tenant]),
      tenants: [tenant],
      cacheKey: deploymentKey(),
      platformUrl: sandbox.url,
      sourceDir: privateDir(work.dir, 'state'),
      redisUrl: redis.url,
      extra: {
        TARNWELL_PUBLIC_URL: origin,
        TARNWELL_CLIENT_METADATA_HOSTS: '127.0.0.1',
        SSL_CERT_FILE: documentHost.certFile,
      },
    });
    instance = processes.track(
      await startListening('instance', serverBinary, ['--http', `127.0.0.1:${port}`], env));
    mkdirSync(artefactsDir, { recursive: true });
    // Playwright starts Chromium with --no-sandbox itself; the flags below keep it from reaching
    // for Google's hosts, which only loopback traffic may leave this test for.
    browser = await playwright.chromium.launch({
      executablePath: chromiumBinary,
      headless: true,
      args: [
        ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--no-first-run', '--disable-quic', '--disable-gpu',
      ],
    });
  });

  after(async () => {
    await browser?.close();
    await processes.stopAll();
    await sandbox?.stop();
    await callback?.close();
    await documentHost?.close();
    work?.remove();
  });

  // A browser page in `language`, at a desktop's width or a phone's, that notes every request
  // it makes and every message its console gives.
  async function openPage(language, { phone = false } = {}) {
    const context = await browser.newContext({
      locale: pageTexts[language].locale,
      ...(phone
        ? { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true }
        : { viewport: { width: 900, height: 800 } }),
    });
    const page = await context.newPage();
    page.requested = [];
    page.messages = [];
    page.on('request', (request) => page.requested.push(request.url()));
    page.on('console', (message) => page.messages.push(message.text()));
    return { page, close: () => context.close() };
  }

  // Checks the sign-in page as rendered: its language, the client it names and where it returns,
  // its style applied under its content security policy, nothing fetched from elsewhere, and at
  // a phone's width nothing wider than the screen. Then keeps a screenshot of it as `name`.
  async function checkPage(t, page, { language, clientName, notice, phone = false, name }) {
    const texts = pageTexts[language];
    const shown = await page.textContent('main');
    assert.equal(await page.getAttribute('html', 'lang'), texts.lang, shown);
    assert.equal(await page.textContent('h1'), texts.title, shown);
    const who = await page.textContent('.who');
    assert.ok(who.includes(clientName), who);
    assert.ok(who.includes(new URL(callback.url).host), who);
    if (notice) assert.equal(await page.textContent('[role=alert]'), texts[notice]);
    else assert.equal(await page.locator('[role=alert]').count(), 0);
    const button = page.locator('button[type=submit]');
    assert.equal(await button.evaluate((b) => getComputedStyle(b).backgroundColor), buttonColour);
    const elsewhere = page.requested.filter((url) => new URL(url).origin !== origin);
    assert.deepEqual(elsewhere, []);
    assert.deepEqual(page.messages.filter((m) => /Content Security Policy/i.test(m)), []);
    if (phone) {
      const widths = await page.evaluate(() => [document.documentElement.scrollWidth,
        window.innerWidth]);
      assert.deepEqual(widths, [390, 390], 'the page is wider than a phone screen');
      const box = await button.boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 390, JSON.stringify(box));
    }
    const file = path.join(artefactsDir, name);
    await page.screenshot({ path: file, fullPage: true });
    t.diagnostic(`screenshot: ${file}`);
  }

  // Fills the page with the sandbox's app id and `secret`, sends it and resolves with the address
  // of the page the browser lands on.
  async function submit(page, secret) {
    await page.fill('#app_id', sandboxAppId);
    await page.fill('#app_secret', secret);
    const landed = page.waitForEvent('framenavigated',
      { predicate: (frame) => frame === page.mainFrame() });
    await page.click('button[type=submit]');
    await landed;
    await page.waitForLoadState();
    return new URL(page.url());
  }

  // Signs in through the browser in English and comes back with the redirect's query.
  async function signInInBrowser(t, url, { clientName, wrongSecretFirst = false, screenshots = false }) {
    const { page, close } = await openPage('en');
    try {
      const shown = await page.goto(url.href);
      assert.equal(shown.status(), 200);
      if (screenshots) await checkPage(t, page, { language: 'en', clientName, name: 'sign-in-en.png' });
      if (wrongSecretFirst) {
        assert.equal((await submit(page, 'not-the-secret')).pathname, '/authorize');
        await checkPage(t, page, { language: 'en', clientName, notice: 'wrongPair',
          name: 'sign-in-wrong-secret-en.png' });
        assert.equal(await page.inputValue('#app_id'), sandboxAppId);
        assert.equal(await page.inputValue('#app_secret'), '');
      }
      const returned = callback.next();
      const landed = await submit(page, sandboxAppSecret);
      assert.ok(landed.href.startsWith(`${callback.url}?`), await page.textContent('body'));
      return await returned;
    } finally {
      await close();
    }
  }

  // The same page in each language and at a phone's width, as screenshots; nothing is sent.
  async function screenshotLanguages(t, url, clientName) {
    for (const [language, phone, name] of [['zh', false, 'sign-in-zh.png'],
      ['en', true, 'sign-in-en-phone.png'], ['zh', true, 'sign-in-zh-phone.png']]) {
      const { page, close } = await openPage(language, { phone });
      try {
        assert.equal((await page.goto(url.href)).status(), 200);
        await checkPage(t, page, { language, clientName, phone, name });
      } finally {
        await close();
      }
    }
  }

  // A client that connects with `provider` and records what its transport sends.
  async function connect(provider, seen) {
    const transport = new StreamableHTTPClientTransport(endpoint,
      { authProvider: provider, fetch: recordingFetch(seen) });
    const client = new Client({ name: 'oauth-browser-host', version: '1.0.0' });
    await client.connect(transport, { timeout: 60_000 });
    return { client, transport };
  }

  // The first connection as a host makes it: refused, signed in through the page, the code
  // exchanged; then a connection that works. Returns the connected client and the code.
  async function signInAndConnect(provider, seen) {
    const first = new StreamableHTTPClientTransport(endpoint,
      { authProvider: provider, fetch: recordingFetch(seen) });
    await assert.rejects(
      new Client({ name: 'oauth-browser-host', version: '1.0.0' }).connect(first),
      UnauthorizedError);
    assert.equal(seen[0].status, 401);
    assert.equal(seen[0].challenge,
      `Bearer resource_metadata="${origin}/.well-known/oauth-protected-resource", scope="mcp"`);

    const [url] = provider.authorizationUrls;
    assert.equal(url.origin + url.pathname, `${origin}/authorize`);
    assert.equal(url.searchParams.get('code_challenge_method'), 'S256');
    assert.equal(url.searchParams.get('code_challenge'),
      base64url(createHash('sha256').update(provider.codeVerifier()).digest()));
    assert.equal(url.searchParams.get('resource'), `${origin}/mcp`);
    const { code, state, iss } = provider.returned;
    assert.ok(code);
    assert.equal(state, provider.states[0]);
    assert.equal(iss, origin);

    await first.finishAuth(code);
    const tokens = provider.tokens();
    assert.ok(tokens.access_token && tokens.refresh_token, JSON.stringify(Object.keys(tokens)));
    const { client } = await connect(provider, seen);
    return { client, code };
  }

  it('registers by DCR, signs in (a wrong secret first), calls a tool, refreshes and revokes', async (t) => {
    const seen = [];
    const signedIn = [];
    const provider = new HostProvider({
      redirectUrl: callback.url,
      clientName: 'Browser Host',
      signIn: async (url) => {
        if (signedIn.length > 0) return undefined;  // asked again after the revocation: no one answers
        signedIn.push(url);
        await screenshotLanguages(t, url, 'Browser Host');
        return signInInBrowser(t, url, { clientName: 'Browser Host', wrongSecretFirst: true,
          screenshots: true });
      },
    });
    const { client, code } = await signInAndConnect(provider, seen);
    try {
      assert.ok(seen.some((r) => r.path === '/register' && r.status === 201));
      assert.equal(provider.clientInformation().token_endpoint_auth_method, 'none');
      const duration = await callEnvelope(client, 'get_user_duration', {});
      assert.equal(duration.code, 0);

      // The access token no longer passes: the client refreshes and the call goes through.
      const old = provider.tokens();
      provider.saveTokens({ ...old, access_token: `${old.access_token.slice(0, -4)}AAAA` });
      const refreshedFrom = seen.length;
      assert.equal((await callEnvelope(client, 'get_user_duration', {})).code, 0);
      const during = seen.slice(refreshedFrom);
      assert.match(during[0].challenge, /error="invalid_token"/);
      assert.ok(during.some((r) => r.path === '/token' && /grant_type=refresh_token/.test(r.body) &&
        r.status === 200), JSON.stringify(during));
      const renewed = provider.tokens();
      assert.notEqual(renewed.access_token, old.access_token);
      assert.notEqual(renewed.refresh_token, old.refresh_token);

      // Revoked: the access token is refused, the refresh token too, and the client is back to
      // asking the person to sign in.
      const revoked = await fetch(new URL('/revoke', origin), {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ token: renewed.refresh_token,
          client_id: provider.clientInformation().client_id }),
      });
      assert.equal(revoked.status, 200);
      const refused = await fetch(endpoint, {
        method: 'POST',
        headers: { Authorization: `Bearer ${renewed.access_token}`, 'Content-Type': 'application/json',
          Accept: 'application/json, text/event-stream' },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
      });
      assert.equal(refused.status, 401);
      assert.match(refused.headers.get('www-authenticate'), /error="invalid_token"/);
      const revokedFrom = seen.length;
      await assert.rejects(client.callTool({ name: 'get_user_duration', arguments: {} }),
        UnauthorizedError);
      const afterRevoke = seen.slice(revokedFrom);
      assert.equal(afterRevoke[0].status, 401);
      assert.ok(afterRevoke.some((r) => r.path === '/token' && r.status === 400 &&
        /grant_type=refresh_token/.test(r.body)), JSON.stringify(afterRevoke));
      assert.ok(provider.invalidated.includes('tokens'), JSON.stringify(provider.invalidated));
      assert.equal(provider.authorizationUrls.length, 2);

      const log = instance.output;
      for (const secret of [sandboxAppSecret, 'not-the-secret', old.access_token, old.refresh_token,
        renewed.access_token, renewed.refresh_token, code]) {
        assert.ok(!log.includes(secret), 'a secret reached the log');
      }
    } finally {
      await client.close();
    }
  });

  it('signs in as a client known by its metadata document and calls a tool', async (t) => {
    const seen = [];
    const provider = new HostProvider({
      redirectUrl: callback.url,
      clientName: 'Browser Host (document)',
      clientMetadataUrl: documentHost.url,
      signIn: (url) => signInInBrowser(t, url, { clientName: 'Browser Host (document)' }),
    });
    const { client } = await signInAndConnect(provider, seen);
    try {
      assert.equal(provider.clientInformation().client_id, documentHost.url);
      assert.ok(!seen.some((r) => r.path === '/register'), JSON.stringify(seen));
      assert.ok(documentHost.fetches >= 1);
      assert.equal((await callEnvelope(client, 'get_user_duration', {})).code, 0);
    } finally {
      await client.close();
    }
  });
});

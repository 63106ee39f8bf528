// The release files in dist/, checked as a user meets them (`make dist-check`):
// - SHA256SUMS names every file and every sum holds;
// - each archive unpacks to the executable, its README and its licenses, and the executable,
//   started from an empty folder with the settings alone in its environment, completes a session
//   with the official MCP client against the sandbox platform;
// - each bundle passes `mcpb info`, unpacks as a host unpacks it, and the command its manifest
//   names, with the host's substitutions, serves the tools the manifest lists, runs a job to its
//   end in the extended mode it switches on by default, and keeps its token where the
//   configuration says; it carries its icon and points at the README's privacy statement;
// - server.json, the MCP Registry entry, follows the registry's published schema (vendored in
//   packaging/registry/) and names each bundle by its release address and SHA-256, the icons
//   beside it, and every setting the server reads, the secrets as secrets.
// Linux x64 runs natively, Linux arm64 under qemu-user, Windows under Wine as every test starts it
// (scripts/wine-run); the 32-bit Windows programs wherever the kernel runs 32-bit x86 code.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { getMcpConfigForManifest, replaceVariables, unpackExtension } from '@anthropic-ai/mcpb';
import Ajv from 'ajv';
import addFormats from 'ajv-formats';

import {
  callEnvelope,
  childEnv,
  connectServer,
  isLauncherSetting,
  JobStatus,
  pollUntil,
  resultText,
  sandboxAppId,
  sandboxAppSecret,
  startSandbox,
} from '../interop/lib/harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const dist = path.join(root, 'dist');
const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

// Each target's launcher, and the program without which it cannot run here.
const wineRun = path.join(root, 'scripts', 'wine-run');
const targets = {
  'linux-x64': { launcher: [], windows: false, needs: null },
  'linux-arm64': { launcher: ['qemu-aarch64'], windows: false, needs: 'qemu-aarch64' },
  'windows-x64': { launcher: [wineRun], windows: true, needs: '/usr/lib/wine/wine64' },
  'windows-x86': { launcher: [wineRun], windows: true, needs: '/usr/lib/wine/wine' },
};

// Whether this machine can run the target's programs, and if not, why.
function cannotRun(target) {
  const { needs } = targets[target];
  if (needs && spawnSync('sh', ['-c', `command -v ${needs}`]).status !== 0) {
    return `${needs} is not installed (make cross-setup installs it)`;
  }
  if (target === 'windows-x86') {
    const check = spawnSync(wineRun, ['--can-run-32-bit'], { encoding: 'utf8' });
    if (check.status !== 0) return check.stderr.trim();
  }
  return null;
}

// A host path as the Windows program names it: "/tmp/x" is "Z:\tmp\x" under Wine.
const asTarget = (target, hostPath) =>
  targets[target].windows ? `Z:${hostPath.replaceAll('/', '\\')}` : hostPath;

// The launcher's own settings, which a program under Wine or qemu needs beside its own.
function launcherEnv(target) {
  if (targets[target].launcher.length === 0) return {};
  return Object.fromEntries(Object.entries(process.env).filter(([key]) => isLauncherSetting(key)));
}

const temporaries = [];
function freshFolder(label) {
  const folder = mkdtempSync(path.join(tmpdir(), `tarnwell-dist-${label}-`));
  temporaries.push(folder);
  return folder;
}

let sandbox;
before(async () => {
  assert.ok(existsSync(path.join(dist, 'SHA256SUMS')), 'dist/SHA256SUMS is missing: run make dist');
  sandbox = await startSandbox({ jobSeconds: 1 });
  if (Object.keys(targets).some((t) => targets[t].windows && !cannotRun(t))) {
    // Wine's server and services start here, detached from the sessions' pipes (a service that
    // inherits a session's stdout would hold it open).
    process.env.WINEPREFIX ??= path.join(root, 'build', 'wine-prefix');
    process.env.WINEDEBUG ??= '-all';
    process.env.WINEDLLOVERRIDES ??= 'mscoree,mshtml=';
    spawnSync(wineRun, ['cmd', '/c', 'exit'], { stdio: 'ignore', env: childEnv() });
  }
});
after(async () => {
  await sandbox?.stop();
  for (const folder of temporaries) rmSync(folder, { recursive: true, force: true });
});

// A session as a user's assistant has it: the tools, the account, a voice, speech synthesised
// and followed to its end (with the extended mode's wait when it is on). With `onlyEnv`, the
// program gets `env` and the launcher's settings alone (env -i); otherwise also what a host passes
// on of its own (the client's default inheritance: PATH, HOME, ...).
async function session(target, command, args, env, cwd, { extended, onlyEnv = false }) {
  const settings = { ...env, ...launcherEnv(target) };
  let commandLine = [...targets[target].launcher, command, ...args];
  if (onlyEnv) {
    const assignments = Object.entries(settings).map(([key, value]) => `${key}=${value}`);
    commandLine = ['env', '-i', ...assignments, ...commandLine];
  }
  const { client, stderr } = await connectServer(
    onlyEnv ? {} : settings,
    { name: 'tarnwell-dist-check', command: commandLine[0], args: commandLine.slice(1), cwd },
  );
  try {
    const { tools } = await client.listTools();
    const names = tools.map((tool) => tool.name);
    assert.equal(names.includes('wait_for_task'), extended, `tools: ${names}`);
    const user = await callEnvelope(client, 'get_user_info');
    assert.ok(user.data, JSON.stringify(user));
    const voices = await callEnvelope(client, 'list_common_audio', { page: 1, size: 5 });
    const [voice] = voices.data.list;
    assert.ok(voice, `no voice in ${JSON.stringify(voices.data)}`);
    const task = await callEnvelope(client, 'create_audio_task', {
      audio_man: voice.id,
      speed: 1,
      text: { text: 'Hello from the release check.' },
    });
    const taskId = task.data.task_id;
    if (extended) {
      const result = await client.callTool(
        { name: 'wait_for_task', arguments: { kind: 'audio_task', id: taskId, timeout_seconds: 120 } },
        undefined,
        { timeout: 180_000 },
      );
      assert.ok(!result.isError, resultText(result));
      assert.equal(JSON.parse(resultText(result)).finished, true, resultText(result));
    } else {
      await pollUntil(
        () => callEnvelope(client, 'get_audio_task_state', { task_id: taskId }),
        (state) => state.data.status === JobStatus.done,
        { timeoutMs: 60_000 },
      );
    }
    return names;
  } catch (error) {
    error.message += `\nserver stderr:\n${stderr()}`;
    throw error;
  } finally {
    await client.close();
  }
}

test('SHA256SUMS names every release file and every sum holds', () => {
  const lines = readFileSync(path.join(dist, 'SHA256SUMS'), 'utf8').trim().split('\n');
  const listed = new Map(lines.map((line) => [line.slice(66), line.slice(0, 64)]));
  const files = readdirSync(dist).filter((name) => name !== 'SHA256SUMS').sort();
  assert.deepEqual([...listed.keys()].sort(), files);
  for (const [name, sum] of listed) {
    assert.equal(sha256(path.join(dist, name)), sum, name);
  }
  for (const target of Object.keys(targets)) {
    const archive = targets[target].windows ? '.zip' : '.tar.gz';
    for (const suffix of [archive, '.mcpb']) {
      assert.ok(files.some((name) => name.endsWith(`-${target}${suffix}`)),
        `no *-${target}${suffix} in ${files}`);
    }
  }
});

for (const target of Object.keys(targets)) {
  const windows = targets[target].windows;
  const exeName = windows ? 'tarnwell-api-mcp.exe' : 'tarnwell-api-mcp';
  const findRelease = (suffix) => {
    const name = readdirSync(dist).find((file) => file.endsWith(`-${target}${suffix}`));
    assert.ok(name, `no *-${target}${suffix} in dist/`);
    return path.join(dist, name);
  };

  describe(target, () => {
    // A partial dist/ (scripts/dist with some targets) fails the first test alone.
    const made = existsSync(dist) && readdirSync(dist).some((file) => file.includes(`-${target}.`));
    const why = made ? cannotRun(target) : `nothing for ${target} in dist/`;

    // The archive unpacked into a fresh folder: the one folder it holds.
    const unpackArchive = (label) => {
      const archive = findRelease(windows ? '.zip' : '.tar.gz');
      const folder = freshFolder(`${target}-${label}`);
      if (windows) {
        execFileSync('python3', ['-m', 'zipfile', '-e', archive, folder]);
      } else {
        execFileSync('tar', ['-xzf', archive, '-C', folder]);
      }
      const [top, ...others] = readdirSync(folder);
      assert.deepEqual(others, []);
      assert.equal(top, path.basename(archive).replace(/\.(zip|tar\.gz)$/, ''));
      return path.join(folder, top);
    };

    test('the archive holds the executable, its README and the licenses', { skip: made ? false : why }, () => {
      const inside = unpackArchive('archive');
      assert.deepEqual(readdirSync(inside).sort(), ['README.txt', exeName, 'licenses'].sort());
      const licenses = readdirSync(path.join(inside, 'licenses'));
      for (const name of ['curl.txt', 'brotli.txt', 'zlib.txt', 'boost.txt', 'fmt.txt',
        'mbedtls.txt', 'gcc-runtime.txt', ...(windows ? ['schannel.txt', 'mingw-w64-runtime.txt'] : ['openssl.txt'])]) {
        assert.ok(licenses.includes(name), `licenses/${name} missing: ${licenses}`);
        assert.ok(statSync(path.join(inside, 'licenses', name)).size > 100, name);
      }
      if (!windows) assert.ok(statSync(path.join(inside, exeName)).mode & 0o100, 'not executable');
      // The README is UTF-8, Chinese first, then English; on Windows with a byte order mark, so
      // that every Notepad reads it as UTF-8.
      const readme = readFileSync(path.join(inside, 'README.txt'));
      assert.equal(readme.subarray(0, 3).equals(Buffer.from([0xef, 0xbb, 0xbf])), windows, 'byte order mark');
      const text = new TextDecoder('utf-8', { fatal: true }).decode(readme);
      const system = windows ? 'Windows' : 'Linux';
      const chinese = text.indexOf(`${system} 版（${target}）`);
      const english = text.indexOf(`for ${system} (${target})`);
      assert.ok(chinese >= 0 && english > chinese, text.slice(0, 200));
    });

    test('the archived executable serves a session from an empty folder, settings alone in its environment',
      { skip: why ?? false }, async () => {
        const exe = path.join(unpackArchive('run'), exeName);
        const empty = freshFolder(`${target}-cwd`);
        const tokens = freshFolder(`${target}-tokens`);
        const env = {
          APP_ID: sandboxAppId,
          APP_SECRET: sandboxAppSecret,
          OPENAPI_HOST: sandbox.url,
          SOURCE_DIR: asTarget(target, tokens),
        };
        await session(target, exe, [], env, empty, { extended: false, onlyEnv: true });
        assert.deepEqual(readdirSync(empty), [], 'the server wrote into its working folder');
        assert.ok(readdirSync(tokens).includes('access_token.json'), `token folder: ${readdirSync(tokens)}`);
      });

    test('the bundle, unpacked and configured as a host does, serves what its manifest lists',
      { skip: why ?? false }, async () => {
        const bundlePath = findRelease('.mcpb');
        const info = execFileSync(path.join(root, 'packaging', 'node_modules', '.bin', 'mcpb'),
          ['info', bundlePath], { encoding: 'utf8' });
        assert.match(info, /tarnwell-api-mcp/);
        const extensionPath = freshFolder(`${target}-bundle`);
        assert.ok(await unpackExtension({ mcpbPath: bundlePath, outputDir: extensionPath, silent: true }));
        const manifest = JSON.parse(readFileSync(path.join(extensionPath, 'manifest.json'), 'utf8'));
        assert.equal(manifest.server.type, 'binary');
        assert.deepEqual(manifest.compatibility.platforms, [windows ? 'win32' : 'linux']);
        assert.equal(manifest.user_config.app_secret.sensitive, true);
        // A setting has one title and one description: each says it in Chinese, then in English.
        for (const [key, option] of Object.entries(manifest.user_config)) {
          for (const field of ['title', 'description']) {
            const parts = option[field].split(' / ');
            assert.equal(parts.length, 2, `${key}.${field}: ${option[field]}`);
            assert.match(parts[0], /\p{Script=Han}/u, `${key}.${field} in Chinese first`);
            assert.match(parts[1], /^[\x20-\x7e]+$/, `${key}.${field} in English after " / "`);
          }
        }
        assert.equal(sha256(path.join(extensionPath, manifest.icon)),
          sha256(path.join(root, 'packaging', 'icon.png')));
        assert.match(manifest.privacy_policies[0],
          /^https:\/\/github\.com\/[^/]+\/[^/]+\/blob\/v[^/]+\/README\.md#privacy$/);
        assert.match(readFileSync(path.join(root, 'README.md'), 'utf8'), /\n## Privacy\n/);

        // The host's folders as the program names them. A host fills a setting's default in
        // with these before the user confirms it; the manifest's command and environment then
        // get the bundle's folder and the settings.
        const home = freshFolder(`${target}-home`);
        const separator = windows ? '\\' : '/';
        const systemDirs = { HOME: asTarget(target, home), DESKTOP: '', DOCUMENTS: '', DOWNLOADS: '' };
        const defaults = Object.fromEntries(
          Object.entries(manifest.user_config)
            .filter(([, option]) => option.default !== undefined)
            .map(([key, option]) => [key, replaceVariables(option.default, { ...systemDirs, '/': separator, pathSeparator: separator })]),
        );
        const config = await getMcpConfigForManifest({
          manifest,
          extensionPath,
          systemDirs,
          userConfig: { ...defaults, app_id: sandboxAppId, app_secret: sandboxAppSecret, platform_address: sandbox.url },
          pathSeparator: separator,
        });
        assert.ok(config, 'the host would not start the bundle: a required setting is missing');
        assert.equal(config.command, path.join(extensionPath, 'server', exeName));
        for (const value of Object.values(config.env)) assert.doesNotMatch(value, /\$\{/);

        const names = await session(target, config.command, config.args ?? [], config.env,
          freshFolder(`${target}-bundle-cwd`), { extended: true });
        assert.deepEqual([...names].sort(), manifest.tools.map((tool) => tool.name).sort());
        const tokenFolder = path.join(home, '.tarnwell');
        assert.ok(existsSync(path.join(tokenFolder, 'access_token.json')),
          `no token cache in ${tokenFolder}`);
      });
  });
}

describe('registry entry', () => {
  const readEntry = () => {
    const file = path.join(dist, 'server.json');
    assert.ok(existsSync(file),
      'dist/server.json is missing (scripts/dist writes it with the bundles of all four targets)');
    return JSON.parse(readFileSync(file, 'utf8'));
  };
  const schemaFile = path.join(root, 'packaging', 'registry', 'server.schema.json');
  const schema = JSON.parse(readFileSync(schemaFile, 'utf8'));

  test('server.json follows the registry\'s published schema', () => {
    const ajv = new Ajv({ allErrors: true });
    addFormats(ajv);
    ajv.addKeyword('example'); // an annotation of the registry's schema, as "examples" is
    const validate = ajv.compile(schema);
    const entry = readEntry();
    assert.ok(validate(entry), ajv.errorsText(validate.errors, { separator: '\n' }));
    assert.equal(entry.$schema, schema.$id);
  });

  test('server.json names each bundle by its release address and SHA-256, its icons, and every setting',
    async () => {
    const entry = readEntry();
    const releaseAddress = `${entry.repository.url}/releases/download/v${entry.version}/`;
    const inDist = (address) => path.join(dist, address.slice(releaseAddress.length));
    const bundles = readdirSync(dist).filter((name) => name.endsWith('.mcpb')).sort();
    assert.deepEqual(entry.packages.map((p) => p.identifier).sort(),
      bundles.map((name) => releaseAddress + name));
    for (const pkg of entry.packages) {
      assert.equal(pkg.registryType, 'mcpb');
      assert.equal(pkg.version, entry.version);
      assert.deepEqual(pkg.transport, { type: 'stdio' });
      assert.equal(pkg.fileSha256, sha256(inDist(pkg.identifier)), pkg.identifier);
      assert.deepEqual(pkg.environmentVariables, entry.packages[0].environmentVariables);
    }
    for (const icon of entry.icons) {
      assert.ok(icon.src.startsWith(releaseAddress), icon.src);
      const own = path.join(root, 'packaging', `icon${path.extname(icon.src)}`);
      assert.equal(sha256(inDist(icon.src)), sha256(own), icon.src);
    }
    assert.deepEqual(entry.icons.map((icon) => icon.mimeType).sort(), ['image/png', 'image/svg+xml']);

    // The settings: the bundle's as its manifest asks for them, then every other row --help lists.
    const extensionPath = freshFolder('registry-bundle');
    assert.ok(await unpackExtension({
      mcpbPath: path.join(dist, bundles[0]), outputDir: extensionPath, silent: true,
    }));
    const manifest = JSON.parse(readFileSync(path.join(extensionPath, 'manifest.json'), 'utf8'));
    const variables = new Map(entry.packages[0].environmentVariables.map((v) => [v.name, v]));
    for (const [name, value] of Object.entries(manifest.server.mcp_config.env)) {
      const option = manifest.user_config[value.match(/^\$\{user_config\.(\w+)\}$/)[1]];
      const variable = variables.get(name);
      assert.ok(variable, `${name} is not in server.json`);
      assert.equal(variable.description, option.description, name);
      assert.equal(variable.isRequired ?? false, option.required ?? false, name);
      assert.equal(variable.isSecret ?? false, option.sensitive ?? false, name);
    }
    const help = execFileSync(path.join(root, 'build', 'dev', 'tarnwell-api-mcp'), ['--help'],
      { encoding: 'utf8' });
    const settings = [...help.matchAll(/^ {2}([A-Z][A-Z0-9_]+) /gm)].map((found) => found[1]);
    assert.deepEqual([...variables.keys()].sort(), settings.sort());
    const secrets = [...variables.values()].filter((v) => v.isSecret);
    assert.deepEqual(secrets.map((v) => v.name).sort(), ['APP_SECRET', 'TOKEN_CACHE_KEY']);
    for (const secret of secrets) assert.equal(secret.default, undefined, `${secret.name} has a default`);
  });
});

// The MCP Inspector's command-line mode (2.x), started the way its documentation shows, against
// the server and the sandbox: the version it negotiates in each of its protocol eras, the
// standard mode's reviewed list and a call, and the extended mode on the stateless revision.
// (The CLI declares neither sampling nor elicitation, and has no command for tasks.)
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { describe, it } from 'node:test';

import {
  childEnv,
  resultText,
  serverCommandLine,
  serverEnv,
} from '../lib/harness.mjs';
import { useSandbox } from './fixtures.mjs';

const golden = JSON.parse(readFileSync(new URL('./golden/tools.json', import.meta.url), 'utf8'));
const interopDir = fileURLToPath(new URL('..', import.meta.url));

const fixture = useSandbox();

// The inspector reads options anywhere on its command line, so a launcher's own options would be
// taken for its own ("qemu-aarch64 -L DIR"; qemu-user reads QEMU_LD_PREFIX instead).
const launcherOption = serverCommandLine.slice(1, -1).find((word) => word.startsWith('-'));
const skip = launcherOption && `the launcher's option ${launcherOption} would be read as the inspector's`;

// Runs `npx mcp-inspector --cli SERVER -e KEY=VALUE... --format json ARGS` against the server in
// `mode` ('standard' or 'extended') and returns the result it printed. SERVER is the server's
// command line, a launcher's words first. The inspector's own failure (its exit status not 0)
// rejects with its error report.
async function inspect(mode, ...args) {
  const overrides = mode === 'extended' ? { TARNWELL_MODE: 'extended' } : {};
  const settings = Object.entries(
    serverEnv(fixture.sandbox.url, fixture.sourceDir.dir, overrides),
  ).flatMap(([key, value]) => ['-e', `${key}=${value}`]);
  const { stdout } = await promisify(execFile)(
    'npx',
    ['mcp-inspector', '--cli', ...serverCommandLine, ...settings, '--format', 'json', ...args],
    {
      cwd: interopDir,
      // The inspector comes from the lock file's install: npx must never fetch one, nor look
      // for a newer npm.
      env: { ...childEnv(), npm_config_yes: 'false', npm_config_update_notifier: 'false' },
      timeout: 120_000,
      maxBuffer: 16 * 1024 * 1024,
    },
  );
  let printed;
  try {
    printed = JSON.parse(stdout);
  } catch {
    throw new Error(`the inspector printed no JSON:\n${stdout}`);
  }
  assert.ok('result' in printed, stdout);
  return printed.result;
}

describe('MCP Inspector CLI', { skip }, () => {
  // What `--method initialize` reports for each of the inspector's eras: 'legacy' is the
  // handshake, 'auto' probes with server/discover first and 'modern' pins 2026-07-28.
  const eras = [
    { mode: 'standard', era: 'legacy', version: '2024-11-05' },
    // The standard mode answers server/discover as an unknown method: the probe falls back.
    { mode: 'standard', era: 'auto', version: '2024-11-05' },
    { mode: 'standard', era: 'modern', refused: /2026-07-28/ },
    { mode: 'extended', era: 'legacy', version: '2025-11-25' },
    { mode: 'extended', era: 'auto', version: '2026-07-28' },
    { mode: 'extended', era: 'modern', version: '2026-07-28' },
  ];
  for (const { mode, era, version, refused } of eras) {
    const name = `--protocol-era ${era} against the ${mode} mode`;
    it(`${name} ${refused ? 'finds no version in common' : `negotiates ${version}`}`, async () => {
      const run = inspect(mode, '--method', 'initialize', '--protocol-era', era);
      if (refused) {
        await assert.rejects(run, (error) => {
          assert.equal(error.code, 1, name);
          assert.match(error.stderr, refused, name);
          return true;
        });
        return;
      }
      const initialized = await run;
      assert.equal(initialized.protocolVersion, version, name);
      assert.equal(initialized.serverInfo.name, 'Tarnwell MCP Server', name);
      // The tasks capability of the era negotiated, in the extended mode only.
      const tasks =
        version === '2026-07-28'
          ? initialized.capabilities.extensions?.['io.modelcontextprotocol/tasks']
          : initialized.capabilities.tasks;
      if (mode === 'extended') assert.ok(tasks, `${name}: ${JSON.stringify(initialized)}`);
      else assert.equal(tasks, undefined, name);
    });
  }

  it('--method tools/list shows the reviewed list', async () => {
    const listed = await inspect('standard', '--method', 'tools/list');
    assert.deepEqual(listed.tools, golden);
  });

  it('--method tools/call --tool-name get_user_info shows the platform reply', async () => {
    const result = await inspect(
      'standard',
      '--method',
      'tools/call',
      '--tool-name',
      'get_user_info',
    );
    assert.equal(result.isError, undefined);
    assert.equal(result.content.length, 1);
    const envelope = JSON.parse(result.content[0].text);
    assert.equal(envelope.code, 0);
    assert.equal(envelope.data.name, 'Sandbox User');
  });

  describe('the extended mode on 2026-07-28', () => {
    const modern = ['--protocol-era', 'modern'];
    it('--method tools/list shows every tool with its icon and output schema', async () => {
      const { tools } = await inspect('extended', ...modern, '--method', 'tools/list');
      assert.equal(tools.length, 26);
      for (const tool of tools) {
        assert.equal(tool.icons?.length, 1, tool.name);
        assert.equal(tool.outputSchema?.type, 'object', tool.name);
      }
      const names = tools.map((tool) => tool.name);
      const expected = ['wait_for_task', 'upload_file', 'download_result'];
      for (const name of [...expected, ...golden.map((tool) => tool.name)]) {
        assert.ok(names.includes(name), name);
      }
    });

    it('--method tools/call answers a typed, stateless result', async () => {
      const result = await inspect(
        'extended',
        ...modern,
        '--method',
        'tools/call',
        '--tool-name',
        'get_user_duration',
      );
      assert.ok(!result.isError, JSON.stringify(result));
      assert.equal(result.resultType, 'complete');
      assert.equal(result._meta['io.modelcontextprotocol/serverInfo'].name, 'Tarnwell MCP Server');
      const envelope = JSON.parse(resultText(result));
      assert.equal(envelope.code, 0);
      assert.deepEqual(result.structuredContent, envelope);
    });
  });
});

// The MCP Inspector's command-line mode, started the way its documentation shows, against the
// server and the sandbox.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { describe, it } from 'node:test';

import {
  childEnv,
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

// Runs `npx mcp-inspector --cli SERVER -e KEY=VALUE... ARGS` and returns its JSON output. SERVER
// is the server's command line, a launcher's words first.
async function inspect(...args) {
  const settings = Object.entries(serverEnv(fixture.sandbox.url, fixture.sourceDir.dir)).flatMap(
    ([key, value]) => ['-e', `${key}=${value}`],
  );
  const { stdout } = await promisify(execFile)(
    'npx',
    ['mcp-inspector', '--cli', ...serverCommandLine, ...settings, ...args],
    {
      cwd: interopDir,
      // The inspector comes from the lock file's install: npx must never fetch one, nor look
      // for a newer npm.
      env: { ...childEnv(), npm_config_yes: 'false', npm_config_update_notifier: 'false' },
      timeout: 120_000,
      maxBuffer: 16 * 1024 * 1024,
    },
  );
  try {
    return JSON.parse(stdout);
  } catch {
    throw new Error(`the inspector printed no JSON:\n${stdout}`);
  }
}

describe('MCP Inspector CLI', { skip }, () => {
  it('--method tools/list shows the reviewed list', async () => {
    const listed = await inspect('--method', 'tools/list');
    assert.deepEqual(listed.tools, golden);
  });

  it('--method tools/call --tool-name get_user_info shows the platform reply', async () => {
    const result = await inspect('--method', 'tools/call', '--tool-name', 'get_user_info');
    assert.equal(result.isError, undefined);
    assert.equal(result.content.length, 1);
    const envelope = JSON.parse(result.content[0].text);
    assert.equal(envelope.code, 0);
    assert.equal(envelope.data.name, 'Sandbox User');
  });
});

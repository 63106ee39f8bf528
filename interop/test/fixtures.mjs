// Set-up shared by the test files.
import { after, before } from 'node:test';

import { makeSourceDir, startSandbox } from '../lib/harness.mjs';

// A sandbox platform and a fresh token-cache folder for the calling file's tests: started before
// the first test, removed after the last. `sandbox` and `sourceDir` are set once tests run.
export function useSandbox(options) {
  const fixture = { sandbox: undefined, sourceDir: undefined };
  before(async () => {
    fixture.sandbox = await startSandbox(options);
    fixture.sourceDir = makeSourceDir();
  });
  after(async () => {
    await fixture.sandbox?.stop();
    fixture.sourceDir?.remove();
  });
  return fixture;
}

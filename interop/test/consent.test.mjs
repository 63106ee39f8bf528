// Credits spent only when the user agrees, through the official clients' elicitation handlers:
// the 1.x client (2025-11-25) is asked by a request while the call waits, the v2 client
// (2026-07-28) by an input_required result that it fulfils and calls again with.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import {
  answeringQuestions,
  callEnvelope,
  connectModernServer,
  connectServer,
  makeSourceDir,
  resultText,
  serverEnv,
  startSandbox,
  videoArguments,
} from '../lib/harness.mjs';

let sandbox;
let sourceDir;
let env;

before(async () => {
  sandbox = await startSandbox();
  sourceDir = makeSourceDir();
  env = serverEnv(sandbox.url, sourceDir.dir, { TARNWELL_MODE: 'extended' });
});

after(async () => {
  await sandbox?.stop();
  sourceDir?.remove();
});

async function renders() {
  return (await sandbox.stats()).requests['/open/v1/create_video'] ?? 0;
}

// Checks the question a render put to the user: what is made and the balance.
function checkQuestion(params, args) {
  assert.equal(params.mode, 'form');
  assert.deepEqual(params.requestedSchema, { type: 'object', properties: {} });
  assert.match(params.message, /^create_video will spend Tarnwell豆 credits on a presenter video/);
  assert.ok(params.message.includes(args.person.id), params.message);
  assert.match(params.message, /Balance: \d+ Tarnwell豆/);
}

describe('the credit question through the 1.x client (2025-11-25)', () => {
  for (const [action, accepted] of [
    ['accept', true],
    ['decline', false],
  ]) {
    it(`renders only when the user agrees: ${action}`, async () => {
      const questions = [];
      const { client } = await connectServer(env, answeringQuestions(action, questions));
      try {
        const args = await videoArguments(client, 'Only if you agree.');
        const before = await renders();
        const result = await client.callTool({ name: 'create_video', arguments: args });
        assert.equal(questions.length, 1);
        checkQuestion(questions[0], args);
        const text = resultText(result);
        if (accepted) {
          assert.ok(!result.isError, text);
          assert.equal(JSON.parse(text).code, 0, text);
          assert.equal(await renders(), before + 1);
        } else {
          assert.equal(result.isError, true);
          assert.match(text, /^The user declined to spend credits on create_video: nothing was sent/);
          assert.equal(await renders(), before);
        }
      } finally {
        await client.close();
      }
    });
  }

  it('asks nothing of a client without elicitation', async () => {
    const { client } = await connectServer(env);
    try {
      const args = await videoArguments(client, 'No form to show.');
      const before = await renders();
      await callEnvelope(client, 'create_video', args);
      assert.equal(await renders(), before + 1);
    } finally {
      await client.close();
    }
  });
});

describe('the credit question through the v2 client (2026-07-28)', () => {
  it('travels as input_required and the call made again with the answer renders', async () => {
    const questions = [];
    const { client, received, stderr } = await connectModernServer(env,
      answeringQuestions('accept', questions, 'elicitation/create'));
    try {
      const args = await videoArguments(client, 'Asked in the result.');
      const before = await renders();
      const result = await client.callTool({ name: 'create_video', arguments: args });
      const text = resultText(result);
      assert.ok(!result.isError, `${text}\n${stderr()}`);
      assert.equal(JSON.parse(text).code, 0, text);
      assert.equal(questions.length, 1);
      checkQuestion(questions[0], args);
      assert.equal(await renders(), before + 1);
      // The first answer was input_required with its sealed state, the second the render.
      const results = received.filter((message) => message.result?.resultType !== undefined);
      const asked = results.find((message) => message.result.resultType === 'input_required');
      assert.ok(asked, JSON.stringify(results));
      assert.equal(typeof asked.result.requestState, 'string');
      assert.equal(asked.result.inputRequests.spend_credits.method, 'elicitation/create');
    } finally {
      await client.close();
    }
  });

  it('ends the call with an error result when the user declines', async () => {
    const { client } = await connectModernServer(env,
      answeringQuestions('decline', [], 'elicitation/create'));
    try {
      const args = await videoArguments(client, 'Declined.');
      const before = await renders();
      const result = await client.callTool({ name: 'create_video', arguments: args });
      assert.equal(result.isError, true);
      assert.match(resultText(result), /^The user declined to spend credits on create_video/);
      assert.equal(await renders(), before);
    } finally {
      await client.close();
    }
  });
});

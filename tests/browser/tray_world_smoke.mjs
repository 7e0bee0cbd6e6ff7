// The test world itself: the tray's pages open with their runtime, the token guards
// them, mail codes and agent restarts work, and nothing outlives stop().
//
//   QMH_BUILD=../../build node --test-reporter=spec tray_world_smoke.mjs

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { World, skipUnlessReady } from './tray/world.mjs';

skipUnlessReady();

const alive = (pid) => {
  try { process.kill(pid, 0); return true; } catch (e) { return e.code === 'EPERM'; }
};

describe('the tray test world', () => {
  let world;
  let context;
  let main;
  before(async () => {
    world = await World.start();
    context = await world.browser();
  });
  after(async () => {
    if (world) await world.stop();
  });

  it('opens the main page of a new installation', async () => {
    main = await world.openMain(context);
    assert.equal(await main.evaluate(() => window.qmh.shell), 'serve');
    const status = await main.evaluate(() => window.qmh.call('Status'));
    assert.equal(status.phase, 'welcome');
    // The user's own xdg-user-dirs folders, so the tray really runs as that user.
    const suggested = await main.evaluate(() => window.qmh.call('SuggestedFolders'));
    assert.deepEqual(suggested.map((f) => [f.path, f.exists]).sort(),
      Object.values(world.folders).map((p) => [p, true]).sort());
    await world.screenshot(main, 'tray-world-smoke-main');
    assert.deepEqual(world.errorsOf(main), []);
  });

  it('refuses the address without the token', async () => {
    const fresh = await world.browser();
    try {
      const page = await fresh.newPage();
      const resp = await page.goto(world.base);
      assert.equal(resp.status(), 403);
    } finally {
      await fresh.close();
    }
  });

  it('opens the toast page', async () => {
    const toast = await world.openToast(context);
    assert.equal(new URL(toast.url()).pathname, '/toast.html');
    assert.deepEqual(world.errorsOf(toast), []);
  });

  it('reads the code mailed at registration', async () => {
    const email = 'anna.nowak@example.com';
    const earlier = world.mailCount(email);
    await main.evaluate((arg) => window.qmh.call('Register', arg), {
      first: 'Anna', last: 'Nowak', email, password: 'dlugie-haslo-1', password2: 'dlugie-haslo-1',
    });
    const code = await world.mailCode(email, { purpose: 'verify', after: earlier });
    assert.match(code, /^\d+$/);
    const ctl = await world.ctl(['--json', 'status']);
    assert.equal(ctl.code, 0, ctl.stderr);
    assert.equal(JSON.parse(ctl.stdout).phase, 'verify');
  });

  it('runs axe-core on both pages (reported, not judged, until the pages are final)', async (t) => {
    const toast = await world.openToast(context);
    for (const [name, page] of [['main', main], ['toast', toast]]) {
      const found = await world.axeSerious(page);
      assert.ok(Array.isArray(found));
      t.diagnostic(`${name}: ${found.length} serious or critical`);
      for (const line of found) t.diagnostic(`  ${line}`);
    }
  });

  it('stops and starts the agent with its state kept', async () => {
    const down = await world.armEvent(main, 'qmh:link', { match: { connected: false } });
    await world.stopAgent();
    await down.wait();
    await assert.rejects(main.evaluate(() => window.qmh.call('Status')), /network/);
    const up = await world.armEvent(main, 'qmh:link', { match: { connected: true } });
    await world.startAgent();
    await up.wait();
    const status = await main.evaluate(() => window.qmh.call('Status'));
    assert.equal(status.phase, 'verify');
  });

  it('stops and starts the tray on the same port with a new token', async () => {
    const { base, token } = world;
    await world.stopTray();
    await world.startTray();
    assert.equal(world.base, base);
    assert.notEqual(world.token, token);
    const page = await world.openMain(await world.browser());
    assert.equal((await page.evaluate(() => window.qmh.call('Status'))).phase, 'verify');
  });

  it('leaves no process and no folder behind', async () => {
    const pids = world.pids();
    assert.ok(pids.length >= 3);
    await world.stop();
    assert.deepEqual(pids.filter(alive), []);
    assert.deepEqual(world.leftovers(), []);
    assert.equal(fs.existsSync(world.dir), false);
  });
});

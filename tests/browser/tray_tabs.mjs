// Many tabs of the served window at once. Chromium holds at most six HTTP connections to
// a host; a page that kept one open for its events would leave the seventh tab waiting
// for good, so each page's calls and events share one WebSocket instead.
//
//   QMH_BUILD=../../build node --test-reporter=spec tray_tabs.mjs
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { World, skipUnlessReady } from './tray/world.mjs';

skipUnlessReady();
const world = await World.start();
after(() => world.stop());

const TABS = 10;  // the toast among them

test('ten tabs load at once, each calls and hears the agent go and come back, and an eleventh loads', async () => {
  const context = await world.browser();
  // All at once: none may wait for another to close.
  const tabs = await Promise.all(Array.from({ length: TABS },
    (_, i) => (i === TABS - 1 ? world.openToast(context) : world.openMain(context))));

  const infos = await Promise.all(tabs.map((p) => p.evaluate(() => window.qmh.call('AppInfo'))));
  for (const info of infos) assert.equal(info.version, '0.2.17');

  const down = await Promise.all(tabs.map((p) => world.armEvent(p, 'qmh:link', { match: { connected: false } })));
  await world.stopAgent();
  await Promise.all(down.map((e) => e.wait()));
  // A call that fails comes back as the page's error, not as a hang.
  await Promise.all(tabs.map((p) => assert.rejects(p.evaluate(() => window.qmh.call('Status')), /network/)));
  const up = await Promise.all(tabs.map((p) => world.armEvent(p, 'qmh:link', { match: { connected: true } })));
  await world.startAgent();
  await Promise.all(up.map((e) => e.wait()));

  const eleventh = await world.openMain(context);
  assert.equal((await eleventh.evaluate(() => window.qmh.call('Status'))).phase, 'welcome');
  for (const p of [...tabs, eleventh]) assert.deepEqual(world.errorsOf(p), []);
});

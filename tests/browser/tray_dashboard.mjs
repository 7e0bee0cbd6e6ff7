// The dashboard in a real browser, with real phones (qmh-phone): pairing in the QR dialog,
// the in-window notice and the toast of a connecting phone, blocking it, the settings in
// every language, names that look like markup, the dark colour set, and the offline screen
// while the agent is stopped.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { World, skipUnlessReady, EXTRA_FOLDER } from './tray/world.mjs';
import { loadTexts, LANGUAGES } from './tray/texts.mjs';
import { look as lookAt, unlabelled } from './tray/look.mjs';

skipUnlessReady();
const { text } = loadTexts();
const world = await World.start();
after(() => world.stop());

const EMAIL = 'jan.kowalski@example.com';
const PASSWORD = 'haslo-do-konta-7';
const HOSTILE = '<img src=x onerror=alert(1)>';

const context = await world.browser();
const page = await world.openMain(context);
await page.emulateMedia({ reducedMotion: 'reduce' });
// A script run from a name would show itself as a dialog.
const alerts = [];
context.on('page', (p) => p.on('dialog', (d) => { alerts.push(d.message()); d.dismiss(); }));
page.on('dialog', (d) => { alerts.push(d.message()); d.dismiss(); });
// The shell calls the pages make, by method name.
const calls = world.calls;

const look = (p, name) => lookAt(world, p, name);
async function status() {
  const r = await world.ctl(['--json', 'status']);
  assert.equal(r.code, 0, r.stderr);
  return JSON.parse(r.stdout);
}
const call = (p, method, arg) => p.evaluate(([m, a]) => qmh.call(m, a), [method, arg ?? null]);

// Set up through the page's own calls: account, code, computer, two folders.
const pictures = path.join(world.home, 'Obrazy');
const extra = path.join(world.home, EXTRA_FOLDER);
await call(page, 'Register', { first: 'Jan', last: 'Kowalski', email: EMAIL, password: PASSWORD, password2: PASSWORD });
await call(page, 'Verify', { code: await world.mailCode(EMAIL, { purpose: 'verify' }), password: PASSWORD });
await call(page, 'SetupComputer', { name: 'Domowy', password: PASSWORD });
await call(page, 'SetFolders', { folders: [{ path: pictures, read_only: true }, { path: extra, read_only: true }] });
await page.locator('#dashboard').waitFor();
assert.equal((await world.phone(['login', EMAIL], { input: `${PASSWORD}\n` })).code, 0);

// Opens the pairing dialog and returns the QR text the agent offered.
async function openPairing(how) {
  const answer = world.waitForCall(page, 'NewPairing');
  await how();
  const { result } = await answer;
  await page.waitForFunction((src) => document.querySelector('#qr-img')?.getAttribute('src') === src, result.image);
  return result.qr;
}
const countdown = () => page.locator('#qr-count').textContent();

test('pairing: picture and countdown, kept across refreshes, "scanned", a new code, closed by "paired"', async () => {
  const qr1 = await openPairing(() => page.click('#btn-add-phone'));
  assert.match(await page.getAttribute('#qr-img', 'src'), /^data:image\/png;base64,/);
  assert.match(await countdown(), /^[45]:\d\d$/);
  const first = await countdown();
  await page.waitForFunction((t) => document.querySelector('#qr-count').textContent !== t, first, { timeout: 3000 });
  await look(page, 'pairing');

  // A refresh (as any agent event causes) keeps the dialog, its picture and the clock.
  const src = await page.getAttribute('#qr-img', 'src');
  const refreshed = world.waitForCall(page, 'Status');
  await page.evaluate(() => { qmh.dispatch({ name: 'qmh:state', data: null }); qmh.dispatch({ name: 'qmh:link', data: { connected: true } }); });
  await refreshed;
  await page.evaluate(() => new Promise(requestAnimationFrame));  // drawn
  assert.equal(await page.locator('#dlg-pair').count(), 1);
  assert.equal(await page.getAttribute('#qr-img', 'src'), src);
  const before = await countdown();
  await page.waitForFunction((t) => document.querySelector('#qr-count').textContent !== t, before, { timeout: 3000 });

  // The wrong password: the phone scanned, so the dialog says so, and stays open.
  const wrong = await world.phone(['pair', qr1, '--name', HOSTILE], { input: 'to-nie-jest-haslo\n' });
  assert.equal(wrong.code, 4, wrong.stderr);
  const scanned = page.locator('#qr-scanned');
  await scanned.waitFor();
  assert.equal(await scanned.textContent(), text('pl', 'scanned', HOSTILE));
  assert.equal(await scanned.locator('img').count(), 0, 'the name is text');
  assert.equal(await page.locator('#dlg-pair').count(), 1);

  // A new code restarts the clock; the phone pairs with it and the dialog closes.
  const qr2 = await openPairing(() => page.click('#qr-new'));
  assert.notEqual(qr2, qr1);
  assert.match(await countdown(), /^(5:00|4:5\d)$/);
  const ok = await world.phone(['pair', qr2, '--name', HOSTILE], { input: `${PASSWORD}\n` });
  assert.equal(ok.code, 0, ok.stderr);
  await page.locator('#dlg-pair').waitFor({ state: 'detached' });
  assert.ok(calls.includes('CancelPairing'), 'closing cancels the offer');
  const row = page.locator('#phone-list li');
  await row.waitFor();
  assert.equal(await row.locator('.txt b').textContent(), HOSTILE);
  assert.equal(await page.locator('#phone-list img').count(), 0);
});

test('"app:add-phone" opens the pairing dialog once, however often it comes', async () => {
  await page.evaluate(() => { qmh.dispatch({ name: 'app:add-phone' }); qmh.dispatch({ name: 'app:add-phone' }); });
  await page.locator('#dlg-pair').waitFor();
  assert.equal(await page.locator('#dlg-pair').count(), 1);
  // Escape closes it the usual way: the offer is withdrawn.
  const cancelled = world.waitForCall(page, 'CancelPairing', { ms: 5000 });
  await page.keyboard.press('Escape');
  await page.locator('#dlg-pair').waitFor({ state: 'detached' });
  await cancelled;
});

test('a connecting phone: the notice in the window and the toast, which hides after 8 s', async () => {
  const toast = await world.openToast(context);
  await toast.setViewportSize({ width: 360, height: 230 });  // the toast window's size
  await toast.emulateMedia({ reducedMotion: 'reduce' });
  assert.equal(await toast.locator('#name').textContent(), '—');
  const r = await world.phone(['folders']);
  assert.equal(r.code, 0, r.stderr);

  const notice = page.locator('#notice');
  await notice.waitFor();
  assert.equal(await notice.locator('#notice-name').textContent(), HOSTILE);
  assert.equal(await notice.locator('#notice-ip').textContent(), '127.0.0.1');
  assert.equal(await notice.locator('img').count(), 0);

  await toast.waitForFunction((n) => document.querySelector('#name').textContent === n, HOSTILE);
  const shownAt = Date.now();
  assert.equal(await toast.locator('#heading').textContent(), 'Połączenie przychodzące');
  assert.equal(await toast.locator('#msg').textContent(), 'łączy się z tym komputerem');
  assert.equal(await toast.locator('#block-text').textContent(), 'Zablokuj');
  assert.equal(await toast.locator('#ip').textContent(), 'IP 127.0.0.1');
  assert.equal(await toast.isVisible('#ip'), true);
  await look(page, 'notice');
  await look(toast, 'toast');

  // Both go by themselves after 8 seconds, the toast's window hidden through the shell.
  await toast.waitForFunction(() => document.documentElement.hasAttribute('data-qmh-hidden'), null, { timeout: 12000 });
  const after = Date.now() - shownAt;
  assert.ok(after >= 7500, `hidden after ${after} ms`);
  await notice.waitFor({ state: 'detached', timeout: 3000 });
  assert.deepEqual(alerts, []);
  await toast.close();
});

test('the toast\'s texts follow the record\'s language, English when unknown; no address, no chip', async () => {
  const toast = await world.openToast(context);
  const cases = [
    { rec: { id: 'x', name: 'Pixel', ip: '10.0.0.7', lang: 'ja' }, heading: '着信接続', msg: 'がこのパソコンに接続しています', block: 'ブロック', ip: 'IP 10.0.0.7' },
    { rec: { id: 'x', name: 'Pixel', ip: '', lang: 'xx' }, heading: 'Incoming connection', msg: 'is connecting to this computer', block: 'Block', ip: null },
    { rec: { id: 'x', name: 'Pixel' }, heading: 'Incoming connection', msg: 'is connecting to this computer', block: 'Block', ip: null },
    { rec: { id: 'x', name: 'Pixel', ip: '::1', lang: 'uk' }, heading: 'Вхідне підключення', msg: 'підключається до цього комп\'ютера', block: 'Заблокувати', ip: 'IP ::1' },
  ];
  for (const c of cases) {
    await toast.evaluate((rec) => qmh.dispatch({ name: 'toast:show', data: [JSON.stringify(rec)] }), c.rec);
    const got = await toast.evaluate(() => ({
      heading: document.querySelector('#heading').textContent, msg: document.querySelector('#msg').textContent,
      block: document.querySelector('#block-text').textContent,
      ip: document.querySelector('#ip').hidden ? null : document.querySelector('#ip').textContent,
      lang: document.documentElement.lang, hidden: document.documentElement.hasAttribute('data-qmh-hidden'),
    }));
    assert.deepEqual({ heading: got.heading, msg: got.msg, block: got.block, ip: got.ip }, { heading: c.heading, msg: c.msg, block: c.block, ip: c.ip },
      JSON.stringify(c.rec));
    assert.equal(got.hidden, false, 'shown again');
  }
  // OK without an id hides at once; no call is made.
  const before = calls.length;
  await toast.click('#ok');
  await toast.waitForFunction(() => document.documentElement.hasAttribute('data-qmh-hidden'), null, { timeout: 3000 });
  assert.equal(calls.length, before);
  await toast.close();
});

test('blocking from the toast removes and blocks the phone', async () => {
  // The agent announces a phone at most every 30 s, so this toast gets the record the
  // shell would pass on; the block itself goes to the real agent.
  const [phone] = (await status()).phones;
  assert.ok(phone, 'a paired phone');
  const toast = await world.openToast(context);
  await toast.evaluate((rec) => qmh.dispatch({ name: 'toast:show', data: rec }),
    { id: phone.id, name: phone.name, ip: '127.0.0.1', lang: 'pl' });
  await toast.waitForFunction((n) => document.querySelector('#name').textContent === n, HOSTILE);
  await toast.click('#block');
  await toast.waitForFunction(() => document.documentElement.hasAttribute('data-qmh-hidden'), null, { timeout: 3000 });
  await page.locator('#no-phones').waitFor();
  const st = await status();
  assert.deepEqual(st.phones, []);
  assert.ok(st.history.some((h) => h.kind === 'blocked' && h.name === HOSTILE), JSON.stringify(st.history));
  // The history lists it, newest first, as text.
  const history = page.locator('#history-list li');
  assert.match(await history.first().textContent(), /⛔/);
  assert.equal(await page.locator('#history-list img').count(), 0);
  await toast.close();
});

test('removing a phone from the list asks first, then blocks it', async () => {
  assert.equal((await world.phone(['login', EMAIL], { input: `${PASSWORD}\n`, name: 'anna' })).code, 0);
  const qr = await openPairing(() => page.click('#btn-add-phone'));
  const paired = await world.phone(['pair', qr, '--name', 'Pixel Anny'], { input: `${PASSWORD}\n`, name: 'anna' });
  assert.equal(paired.code, 0, paired.stderr);
  const row = page.locator('#phone-list li');
  await row.waitFor();
  assert.equal(await row.locator('.txt b').textContent(), 'Pixel Anny');
  await look(page, 'dashboard-phone');

  await row.locator('button').click();
  await page.locator('#dlg-confirm').waitFor();
  assert.equal(await page.locator('#dlg-confirm p').textContent(), text('pl', 'really_remove', 'Pixel Anny'));
  await look(page, 'remove');
  await page.click('#remove-confirm');
  await page.locator('#dlg-confirm').waitFor({ state: 'detached' });
  await page.locator('#no-phones').waitFor();
  const st = await status();
  assert.deepEqual(st.phones, []);
  assert.ok(st.history.some((h) => h.kind === 'blocked' && h.name === 'Pixel Anny'), JSON.stringify(st.history));
});

test('settings: every language switches the whole window', async () => {
  await page.click('#btn-settings');
  await page.locator('#dlg-settings').waitFor();
  assert.deepEqual(await unlabelled(page), []);
  await look(page, 'settings');
  for (const lang of [...LANGUAGES.filter((l) => l !== 'pl'), 'pl']) {
    const before = await page.$('#dlg-settings');
    await page.selectOption('#set-lang', lang);
    await before.waitForElementState('hidden');  // the dialog opens anew in the new language
    await page.waitForFunction((l) => document.documentElement.lang === l && document.querySelector('#dlg-settings #set-lang')?.value === l, lang,
      { timeout: 10000 }).catch(async (e) => {
      const seen = await page.evaluate(() => [document.documentElement.lang, document.querySelector('#dlg-settings #set-lang')?.value]);
      throw new Error(`switching to ${lang}: the window shows ${JSON.stringify(seen)} (${e.message})`);
    });
    const seen = await page.evaluate(() => ({
      heading: document.querySelector('#dlg-settings h2').textContent,
      addPhone: document.querySelector('#btn-add-phone b').textContent,
      perm: document.querySelector('#dlg-settings #perm-h').textContent,
      pill: document.querySelector('#status-pill').textContent,
    }));
    assert.deepEqual(seen, {
      heading: text(lang, 'settings'), addPhone: text(lang, 'add_phone'), perm: text(lang, 's_perm'),
      pill: text(lang, 'ready_ready'),
    }, lang);
    if (lang === 'en') {
      assert.equal(await page.locator('#no-phones').textContent(), 'No phones yet. Click „Add phone”.');
      assert.match(await page.locator('#dlg-settings').textContent(), /By default the phone can only browse and download files\. Turn on changes here\./);
    }
    if (lang === 'de') await world.screenshot(page, 'settings-de-light');
  }
  assert.equal((await status()).lang, 'pl');
  await page.click('#dlg-settings button:has-text("' + text('pl', 'close') + '")');
});

test('settings: a new name alone calls only "rename"; switches are saved', async () => {
  await page.click('#btn-settings');
  await page.locator('#dlg-settings').waitFor();
  await page.locator('#about dd').first().waitFor();
  assert.match(await page.locator('#about').textContent(), /0\.2\.17/);
  assert.doesNotMatch(await page.locator('#about').textContent(), /https?:\/\//, 'the web address without its scheme');
  const mark = calls.length;
  await page.fill('#set-name', 'Laptop Jana');
  await page.click('#set-save');
  await page.locator('#dlg-settings').waitFor({ state: 'detached' });
  const made = calls.slice(mark).filter((c) => c !== 'Status');
  assert.deepEqual(made, ['Rename']);
  await page.waitForFunction(() => document.querySelector('#pc-name').textContent === 'Laptop Jana');

  await page.click('#btn-settings');
  await page.locator('#dlg-settings').waitFor();
  await page.click('label[for=set-up]');
  await page.click('label[for=set-del]');
  const mark2 = calls.length;
  await page.click('#set-save');
  await page.locator('#dlg-settings').waitFor({ state: 'detached' });
  assert.deepEqual(calls.slice(mark2).filter((c) => c !== 'Status'), ['SetPermissions']);
  const st = await status();
  assert.deepEqual([st.allow_upload, st.allow_delete, st.allow_rename], [true, true, false]);
  // Folders now read as changeable.
  await page.waitForFunction((t) => document.querySelector('#folder-list li .txt span').textContent.startsWith(t), text('pl', 'rw'));
});

test('a folder path with quotes and a markup-like phone name stay text', async () => {
  const row = page.locator(`#folder-list li[title=${JSON.stringify(extra)}]`);
  assert.equal(await row.locator('b').textContent(), EXTRA_FOLDER);
  assert.deepEqual(alerts, []);
});

test('the dark colour set follows the system\'s scheme', async () => {
  const colours = () => page.evaluate(() => {
    const card = document.querySelector('.card');
    return [getComputedStyle(document.body).backgroundColor, getComputedStyle(card).backgroundColor, getComputedStyle(document.body).color];
  });
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.deepEqual(await colours(), ['rgb(12, 19, 34)', 'rgb(20, 30, 52)', 'rgb(231, 237, 250)']);
  await look(page, 'dashboard');
  await page.emulateMedia({ colorScheme: 'light' });
  assert.deepEqual(await colours(), ['rgb(245, 248, 255)', 'rgb(255, 255, 255)', 'rgb(20, 33, 61)']);
});

test('with the agent stopped: the offline screen in Polish, and back by itself when it returns', async () => {
  await world.stopAgent();
  const offline = 'Brak połączenia z usługą. Spróbuj ponownie.';
  await page.locator('#offline').waitFor({ timeout: 10000 });
  assert.equal(await page.locator('#offline p').textContent(), offline);
  // A window opened now has never heard from the agent: Polish.
  const fresh = await world.openMain(context);
  await fresh.locator('#offline').waitFor();
  assert.equal(await fresh.locator('#offline p').textContent(), offline);
  assert.equal(await fresh.getAttribute('html', 'lang'), 'pl');
  await look(fresh, 'offline');

  await world.startAgent();
  await page.locator('#dashboard').waitFor({ timeout: 20000 });
  await fresh.locator('#dashboard').waitFor({ timeout: 20000 });
  assert.equal(await fresh.locator('#pc-name').textContent(), 'Laptop Jana');
  assert.deepEqual(world.errorsOf(page), []);
  assert.deepEqual(alerts, []);
});

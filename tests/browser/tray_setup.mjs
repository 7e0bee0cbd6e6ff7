// The first run in a real browser: the welcome screen, the account dialogs with their
// password rules, errors and keyboard use, the e-mailed code, the computer and folder
// screens, and the dashboard they lead to; each screen checked by axe-core and
// photographed in both colour schemes.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { World, skipUnlessReady, EXTRA_FOLDER } from './tray/world.mjs';
import { loadTexts } from './tray/texts.mjs';
import { look as lookAt, unlabelled as fieldsWithoutLabel } from './tray/look.mjs';

skipUnlessReady();
const { text } = loadTexts();
const world = await World.start();
after(() => world.stop());

const context = await world.browser();
const page = await world.openMain(context);
// Screenshots and axe see the screen at rest, not halfway through a transition.
await page.emulateMedia({ reducedMotion: 'reduce' });

const EMAIL = 'anna.nowak@example.com';
const PASSWORD = 'dlugie-haslo-1';

const look = (name) => lookAt(world, page, name);
const unlabelled = () => fieldsWithoutLabel(page);

const dialogOpen = () => page.locator('.backdrop').count();

test('the welcome screen is in Polish and leads to both dialogs', async () => {
  await page.locator('#welcome').waitFor();
  assert.equal(await page.getAttribute('html', 'lang'), 'pl');
  assert.equal(await page.locator('#btn-create b').textContent(), text('pl', 'create'));
  assert.equal(await page.locator('#welcome h3').textContent(), text('pl', 'how'));
  await look('welcome');
});

test('a failed sign-in shows the code in the current language; Escape closes the dialog', async () => {
  await page.click('#btn-have');
  await page.locator('#dlg-login').waitFor();
  assert.deepEqual(await unlabelled(), []);
  await page.fill('#dlg-login input[type=email]', 'nikt@example.com');
  await page.fill('#dlg-login input[type=password]', 'zupelnie-zle-haslo');
  await page.click('#login-submit');
  const box = page.locator('#dlg-login .err');
  await box.waitFor();
  assert.equal(await box.textContent(), 'Nieprawidłowy e-mail lub hasło.');
  assert.equal(await page.isEnabled('#login-submit'), true, 'the button comes back after a failure');
  assert.equal(await page.locator('#login-submit').textContent(), text('pl', 'login'));

  // Rejections the agent does not produce today, made by the shell's call itself: an
  // Error with a message, or a bare value.
  await page.evaluate(() => {
    const real = qmh.call.bind(qmh);
    qmh.call = (m, a) => {
      const f = window.failWith;
      if (!f || m !== 'Login') return real(m, a);
      return Promise.reject(f.error ? new Error(f.message) : f.value);
    };
  });
  const cases = [
    { fail: { error: true, message: 'qmh: invalid_code' }, want: 'Kod nieprawidłowy lub wygasł.' },
    { fail: { error: true, message: ':' }, want: 'Brak połączenia z usługą. Spróbuj ponownie.' },
    { fail: { error: true, message: 'backend:   account_locked  ' }, want: 'Za dużo prób. Spróbuj za 15 minut.' },
    { fail: { error: true, message: 'brand_new_code' }, want: 'brand_new_code' },
    { fail: { value: 'rate_limited' }, want: 'Za dużo prób. Spróbuj za chwilę.' },
    { fail: { value: '' }, want: 'Brak połączenia z usługą. Spróbuj ponownie.' },
    { fail: { value: null }, want: 'Brak połączenia z usługą. Spróbuj ponownie.' },
  ];
  for (const c of cases) {
    await page.evaluate((f) => { window.failWith = f; }, c.fail);
    await page.evaluate(() => { document.querySelector('#dlg-login .err').textContent = ''; });
    await page.click('#login-submit');
    await page.waitForFunction(() => document.querySelector('#dlg-login .err').textContent !== '', null, { timeout: 5000 });
    assert.equal(await box.textContent(), c.want, `rejection ${JSON.stringify(c.fail)}`);
  }
  await page.evaluate(() => { window.failWith = null; });
  await look('signin');

  await page.keyboard.press('Escape');
  assert.equal(await dialogOpen(), 0, 'Escape closes the dialog');
});

test('the password reset dialog: a code is asked for, a wrong one is refused', async () => {
  await page.click('#btn-have');
  await page.locator('#dlg-login').waitFor();
  await page.fill('#dlg-login input[type=email]', 'ewa@example.com');
  await page.click('#dlg-login .alt button:nth-child(2)');
  await page.locator('#dlg-reset').waitFor();
  assert.equal(await page.inputValue('#dlg-reset input[type=email]'), 'ewa@example.com', 'the e-mail typed so far');
  assert.equal(await page.isVisible('#reset-step2'), false);
  await page.click('#reset-send');
  await page.locator('#reset-step2').waitFor();
  assert.equal(await page.isVisible('#reset-send'), false, 'step 1 gives way to step 2');
  assert.deepEqual(await unlabelled(), []);
  await page.fill('#reset-step2 input[inputmode=numeric]', '000000');
  const [p1, p2] = [page.locator('#reset-step2 input[type=password]').nth(0), page.locator('#reset-step2 input[type=password]').nth(1)];
  await p1.fill('nowe-haslo-99');
  assert.equal(await page.isEnabled('#reset-save'), false, 'the repeat is still empty');
  await p2.fill('nowe-haslo-99');
  await look('reset');
  await page.click('#reset-save');
  const box = page.locator('#dlg-reset .err');
  await box.waitFor();
  assert.equal(await box.textContent(), 'Kod nieprawidłowy lub wygasł.');
  await page.keyboard.press('Escape');
  assert.equal(await dialogOpen(), 0);
});

test('registration: password rules, then Tab and Enter alone create the account', async () => {
  await page.click('#btn-create');
  await page.locator('#dlg-register').waitFor();
  assert.deepEqual(await unlabelled(), []);
  const [p1, p2] = [page.locator('#dlg-register input[type=password]').nth(0), page.locator('#dlg-register input[type=password]').nth(1)];
  const hint = page.locator('#dlg-register .match');
  const rules = [
    { a: 'a'.repeat(9), b: 'a'.repeat(9), enabled: false, hint: text('pl', 'short') },
    { a: 'a'.repeat(10), b: 'a'.repeat(10), enabled: true, hint: text('pl', 'same') },
    { a: 'a'.repeat(10), b: 'a'.repeat(11), enabled: false, hint: text('pl', 'diff') },
    // Ten characters outside the basic plane are ten characters (twenty UTF-16 units).
    { a: '😀'.repeat(9), b: '😀'.repeat(9), enabled: false, hint: text('pl', 'short') },
    { a: '😀'.repeat(10), b: '😀'.repeat(10), enabled: true, hint: text('pl', 'same') },
    { a: '', b: '', enabled: false, hint: text('pl', 'short') },
  ];
  for (const r of rules) {
    await p1.fill(r.a);
    await p2.fill(r.b);
    assert.equal(await page.isEnabled('#reg-submit'), r.enabled, `${JSON.stringify(r.a)} / ${JSON.stringify(r.b)}`);
    assert.equal(await hint.textContent(), r.hint, `${JSON.stringify(r.a)} / ${JSON.stringify(r.b)}`);
  }
  assert.equal(await p2.getAttribute('aria-invalid'), 'false');
  await look('register');

  // The dialog opens with the first field focused; from there the keyboard alone.
  await page.focus('#dlg-register input[name=first]');
  await page.keyboard.type('Anna');
  await page.keyboard.press('Tab');
  await page.keyboard.type('Nowak');
  await page.keyboard.press('Tab');
  await page.keyboard.type(EMAIL);
  await page.keyboard.press('Tab');
  await page.keyboard.type(PASSWORD);
  await page.keyboard.press('Tab');
  await page.keyboard.type(PASSWORD);
  assert.equal(await page.isEnabled('#reg-submit'), true);
  // The agent's state change (and with it the next screen) may come before the call's
  // answer; hold the answer back so that it always does here.
  await page.evaluate(() => {
    const real = qmh.call.bind(qmh);
    qmh.call = (m, a) => {
      const answer = real(m, a);
      if (m !== 'Register') return answer;
      qmh.call = real;
      return answer.then((r) => new Promise((done) => setTimeout(() => done(r), 700)));
    };
  });
  await page.keyboard.press('Enter');
  await page.locator('#verify').waitFor();
  assert.equal(await dialogOpen(), 0, 'the new phase closes the dialog');
});

test('the e-mailed code: a wrong one typed is refused, the right one pasted with blanks goes through', async () => {
  const code = await world.mailCode(EMAIL, { purpose: 'verify' });
  assert.match(await page.locator('#verify .sub').textContent(), new RegExp(EMAIL.replace(/\./g, '\\.')));
  assert.equal(await page.locator('#verify b').textContent(), EMAIL, 'the address in bold, as text');
  assert.equal(await page.locator('#verify input[type=password]').count(), 0, 'the password typed before is kept');
  await page.waitForFunction(() => document.activeElement && document.activeElement.getAttribute('aria-label') === '1 / 6');
  await look('verify');

  const wrong = code.slice(0, 5) + String((Number(code[5]) + 1) % 10);
  await page.keyboard.type(wrong);  // each digit moves on to the next box; the sixth submits
  const box = page.locator('#verify .err');
  await box.waitFor();
  assert.equal(await box.textContent(), 'Kod nieprawidłowy lub wygasł.');
  assert.deepEqual(await page.$$eval('.codes input', (xs) => xs.map((x) => x.value)), ['', '', '', '', '', '']);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '1 / 6');

  // Backspace in an empty box goes back one.
  await page.keyboard.type('12');
  await page.keyboard.press('Backspace');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '2 / 6');
  await page.keyboard.press('Backspace');

  await page.locator('.codes input').nth(3).evaluate((el, t) => {
    const dt = new DataTransfer();
    dt.setData('text/plain', t);
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, code.split('').join(' '));
  await page.locator('#computer').waitFor();
});

test('the computer screen names the computer with the kept password', async () => {
  assert.equal(await page.locator('#computer input[type=password]').count(), 0);
  assert.deepEqual(await unlabelled(), []);
  await look('computer');
  await page.fill('#computer input[type=text]', 'Biurko Anny');
  await page.click('#pc-next');
  await page.locator('#folders-screen').waitFor();
});

test('the folder screen: the home folder\'s suggestions, one more through the chooser, then the dashboard with counts', async () => {
  const pictures = path.join(world.home, 'Obrazy');
  const documents = path.join(world.home, 'Dokumenty');
  const extra = path.join(world.home, EXTRA_FOLDER);
  await page.locator(`.tile[data-path=${JSON.stringify(pictures)}]`).waitFor();
  const titles = await page.$$eval('.tile[data-path]', (xs) => xs.map((x) => x.getAttribute('data-path')));
  for (const p of [pictures, documents]) assert.ok(titles.includes(p), `${p} suggested: ${titles}`);
  assert.ok(!titles.includes(extra), 'only the user\'s standard folders are suggested');
  assert.equal(await page.locator('#selected-count').textContent(), text('pl', 'selected', '0'));
  await look('folders');

  await page.click('#add-folder');
  await page.locator('#qmh-chooser').waitFor();
  await world.screenshot(page, 'chooser-light');
  assert.deepEqual(await world.axeSerious(page), [], 'the folder chooser');
  await page.click(`.qmh-chooser-dir[data-path=${JSON.stringify(extra)}]`);
  await page.waitForFunction((p) => document.querySelector('#qmh-chooser-path')?.textContent.includes(p), extra);
  await page.click('#qmh-chooser-choose');
  const picked = page.locator(`.tile[data-path=${JSON.stringify(extra)}]`);
  await picked.waitFor();
  assert.equal(await picked.getAttribute('aria-pressed'), 'true', 'a chosen folder is selected');
  assert.equal(await picked.locator('b').textContent(), EXTRA_FOLDER, 'the name with its quotes, as text');

  await page.click(`.tile[data-path=${JSON.stringify(pictures)}]`);
  await page.click(`.tile[data-path=${JSON.stringify(documents)}]`);
  await page.click(`.tile[data-path=${JSON.stringify(documents)}]`);  // and off again
  await page.click(`.tile[data-path=${JSON.stringify(documents)}]`);
  assert.equal(await page.locator('#selected-count').textContent(), text('pl', 'selected', '3'));
  await page.click('#folders-done');
  await page.locator('#dashboard').waitFor();

  const st = JSON.parse((await world.ctl(['--json', 'status'])).stdout);
  assert.deepEqual(st.folders.map((f) => f.path).sort(), [documents, extra, pictures].sort());
  assert.ok(st.folders.every((f) => f.read_only), 'new folders are read-only');

  // The counts come once the index has gone through the folders.
  const row = page.locator(`#folder-list li[title=${JSON.stringify(pictures)}]`);
  await page.waitForFunction((p) => document.querySelector(`#folder-list li[title=${JSON.stringify(p)}]`)?.textContent.includes('2'), pictures,
    { timeout: 30000 });
  assert.match(await row.textContent(), new RegExp(text('pl', 'files_n', '2')));
  assert.equal(await page.locator('#pc-name').textContent(), 'Biurko Anny');
  assert.equal(await page.locator('#no-phones').textContent(), text('pl', 'no_phones'));
  await look('dashboard-new');
  assert.deepEqual(world.errorsOf(page), []);
});

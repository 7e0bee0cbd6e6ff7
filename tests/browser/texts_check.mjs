// Checks the main window's text table: the Polish/English block inside web/index.html and the
// ten further languages of web/i18n.js, loaded the way the page loads them (one global scope,
// the page's script first), without a browser.
//
//   node tests/browser/texts_check.mjs [path/to/index.html]
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const PAGE = resolve(process.argv[2] || resolve(ROOT, "web/index.html"));
const EXTRA = resolve(ROOT, "web/i18n.js");

const LANGS = ["pl", "en", "de", "es", "fr", "it", "pt", "ru", "uk", "tr", "ja", "zh"];
const KEYS = [
  "welcome_sub", "create", "create_sub", "have", "have_sub", "how", "how1", "how1d", "how2", "how2d",
  "how3", "how3d", "reg_title", "reg_sub", "first", "last", "email", "pass", "pass2", "same", "diff",
  "short", "back", "next", "save", "cancel", "login", "mail_title", "mail_sub", "resend", "wrong_place",
  "forgot", "reset_title", "reset_sub", "send_code", "new_pass", "pc_title", "pc_sub", "pc_name",
  "pc_pass", "pc_pass_info", "account_pass", "fold_title", "fold_sub", "add_folder", "selected", "done",
  "ro", "rw", "ready_ready", "ready_off", "add_phone", "add_phone_sub", "share", "share_sub", "phones",
  "folders", "history", "no_phones", "connected_now", "last_seen", "never", "scan_title", "s1", "s1d",
  "s2", "s2d", "s3", "s3d", "qr_valid", "new_code", "scanned", "close", "remove", "block",
  "really_remove", "search_ph", "indexing", "files_n", "settings", "language", "rename_pc", "nothing",
  "s_pc", "s_perm", "s_perm_hint", "s_del", "s_del_d", "s_ren", "s_ren_d", "s_up", "s_up_d", "s_about",
  "s_version", "s_dev", "s_contact", "s_web", "s_lang_note",
];
const CATS = ["photos", "videos", "music", "pdf", "word", "excel", "slides", "text", "archives", "apps", "other"];
const ERRS = [
  "password_mismatch", "weak_password", "invalid_email", "invalid_name", "invalid_code",
  "invalid_credentials", "not_verified", "account_locked", "rate_limited", "network", "other_user",
  "invalid_folder", "already_paired", "folder_access", "not_ready",
];

const HOSTILE = '<b>"x"&';
const HOSTILE_ESCAPED = "&lt;b&gt;&quot;x&quot;&amp;";

// English texts as fixed by the product; `bold` means the argument may be wrapped in <b>…</b>.
const EN_QUOTED = [
  { key: "pass", want: "Password (min. 10 characters)" },
  { key: "pass2", want: "Repeat password" },
  { key: "mail_sub", arg: "ann@example.com", want: "We sent a 6-digit code to <b>ann@example.com</b>. It is valid for 15 minutes." },
  { key: "pc_pass_info", want: "When adding a phone you'll enter your account password on it. So even someone who photographs the QR code can't add a phone without it." },
  { key: "selected", arg: "3", want: "Selected: 3" },
  { key: "ready_ready", want: "Ready · connected to the internet" },
  { key: "ready_off", want: "Connecting…" },
  { key: "no_phones", want: "No phones yet. Click „Add phone”." },
  { key: "last_seen", arg: "05.03 14:07", want: "last seen 05.03 14:07" },
  { key: "never", want: "not connected yet" },
  { key: "scanned", arg: "Pixel 8", bold: true, want: "Pixel 8 is scanning… wait for the password." },
  { key: "really_remove", arg: "Pixel 8", bold: true, want: "Disconnect Pixel 8? The phone will lose access to your files." },
  { key: "indexing", arg: "12,345", want: "Scanning files… 12,345" },
  { key: "files_n", arg: "1,234", want: "1,234 files" },
  { key: "s_perm_hint", want: "By default the phone can only browse and download files. Turn on changes here." },
  { key: "s_del", want: "Allow deleting files" },
  { key: "s_del_d", want: "Files deleted from the phone go to a hidden .Quillmere-kosz folder inside the shared folder – they can be recovered." },
  { key: "s_up", want: "Allow saving files from the phone" },
  { key: "s_up_d", want: "The phone can send files into shared folders (existing files are never overwritten)." },
  { key: "s_lang_note", want: "" },
];

const CAT_QUOTED = {
  photos: ["Photos", "Zdjęcia"], videos: ["Videos", "Wideo"], music: ["Music", "Muzyka"], pdf: ["PDF", "PDF"],
  word: ["Documents", "Dokumenty"], excel: ["Spreadsheets", "Arkusze"], slides: ["Slides", "Prezentacje"],
  text: ["Text", "Teksty"], archives: ["Archives", "Archiwa"], apps: ["Apps", "Programy"], other: ["Other", "Inne"],
};

// other_user and folder_access are absent on purpose: their fixed wording names the wrong
// operating system's facilities, so only the ban on "Windows" below holds them.
const ERR_QUOTED = {
  password_mismatch: ["Passwords differ.", "Hasła się różnią."],
  weak_password: ["Password must be at least 10 characters.", "Hasło musi mieć co najmniej 10 znaków."],
  invalid_email: ["Invalid e-mail address.", "Nieprawidłowy adres e-mail."],
  invalid_name: ["Enter a name (up to 40 characters).", "Podaj nazwę (do 40 znaków)."],
  invalid_code: ["Code is wrong or expired.", "Kod nieprawidłowy lub wygasł."],
  invalid_credentials: ["Wrong e-mail or password.", "Nieprawidłowy e-mail lub hasło."],
  not_verified: ["Confirm your e-mail with the code first.", "Najpierw potwierdź e-mail kodem."],
  account_locked: ["Too many attempts. Try again in 15 minutes.", "Za dużo prób. Spróbuj za 15 minut."],
  rate_limited: ["Too many attempts. Try again shortly.", "Za dużo prób. Spróbuj za chwilę."],
  network: ["No connection to the service. Try again.", "Brak połączenia z usługą. Spróbuj ponownie."],
  invalid_folder: ["This folder can't be shared.", "Nie można udostępnić tego folderu."],
  already_paired: ["This phone is already connected.", "Ten telefon jest już połączony."],
  not_ready: ["Finish the setup first.", "Najpierw dokończ konfigurację."],
};

// Runs the page's block and then i18n.js in one global scope, as the browser does.
function load() {
  const html = readFileSync(PAGE, "utf8");
  const begin = "/* I18N:BEGIN */";
  const end = "/* I18N:END */";
  const b = html.indexOf(begin);
  const e = html.indexOf(end);
  assert.ok(b >= 0 && e > b, `${PAGE}: no ${begin} … ${end} block`);
  assert.equal(html.indexOf(begin, b + 1), -1, `${PAGE}: more than one ${begin}`);
  const block = html.slice(b + begin.length, e);

  const ctx = vm.createContext({});
  vm.runInContext(
    'function esc(s) { return String(s ?? "").replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", \'"\': "&quot;" })[c]); }',
    ctx);
  vm.runInContext(block, ctx, { filename: `${PAGE} (I18N block)` });
  const table = vm.runInContext("I18N", ctx);
  const before = {
    langs: Object.keys(table),
    refs: Object.fromEntries(Object.entries(table)),
    keys: Object.fromEntries(Object.entries(table).map(([k, v]) => [k, Object.keys(v)])),
    globals: Object.getOwnPropertyNames(ctx),
  };
  vm.runInContext(readFileSync(EXTRA, "utf8"), ctx, { filename: EXTRA });
  return { I18N: table, before, globalsAfter: Object.getOwnPropertyNames(ctx), sameTable: vm.runInContext("I18N", ctx) === table };
}

const { I18N, before, globalsAfter, sameTable } = load();
const L = (lang) => {
  const t = I18N[lang];
  assert.ok(t && typeof t === "object", `${lang}: language missing`);
  return t;
};
const isFn = (v) => typeof v === "function";
const render = (v, arg = "x") => (isFn(v) ? v(arg) : v);
// Every text of a language as [where, text], function texts rendered with a plain argument.
function allTexts(lang) {
  const t = L(lang);
  const out = KEYS.map((k) => [`${lang}.${k}`, render(t[k])]);
  for (const k of CATS) out.push([`${lang}.cats.${k}`, t.cats?.[k]]);
  for (const k of ERRS) out.push([`${lang}.err.${k}`, t.err?.[k]]);
  return out;
}

// Names the missing, extra or misplaced key instead of dumping both lists.
function sameKeys(where, got, want, ordered) {
  const missing = want.filter((k) => !got.includes(k));
  const extra = got.filter((k) => !want.includes(k));
  assert.deepEqual(missing, [], `${where}: missing keys ${missing.join(", ")}`);
  assert.deepEqual(extra, [], `${where}: unexpected keys ${extra.join(", ")}`);
  if (!ordered) return;
  const i = got.findIndex((k, n) => k !== want[n]);
  assert.equal(i, -1, `${where}: key ${got[i]} at position ${i + 1}, expected ${want[i]}`);
}

test("the page's block holds Polish and English only, and i18n.js adds the ten others without touching them", () => {
  assert.deepEqual(before.langs, ["pl", "en"], "languages defined by the page's block");
  assert.ok(sameTable, "i18n.js replaced the I18N object");
  assert.deepEqual(Object.keys(I18N), LANGS, "languages after i18n.js, in order");
  for (const lang of before.langs) {
    assert.equal(I18N[lang], before.refs[lang], `i18n.js replaced ${lang}`);
    assert.deepEqual(Object.keys(I18N[lang]), before.keys[lang], `i18n.js changed the keys of ${lang}`);
  }
  assert.deepEqual(globalsAfter, before.globals, "i18n.js defined globals of its own");
});

for (const lang of LANGS) {
  test(`${lang}: exactly the text keys in table order, then cats and err`, () => {
    const t = L(lang);
    sameKeys(`${lang}`, Object.keys(t), [...KEYS, "cats", "err"], true);
    sameKeys(`${lang}.cats`, Object.keys(t.cats ?? {}), CATS, false);
    sameKeys(`${lang}.err`, Object.keys(t.err ?? {}), ERRS, false);
  });

  test(`${lang}: every text is a non-empty string (s_lang_note aside), functions exactly where English has them`, () => {
    const t = L(lang);
    for (const k of KEYS) {
      assert.equal(isFn(t[k]), isFn(I18N.en[k]), `${lang}.${k}: function in one language, string in English (or back)`);
      if (isFn(t[k])) assert.equal(t[k].length, 1, `${lang}.${k}: must take one argument`);
      const s = render(t[k]);
      assert.equal(typeof s, "string", `${lang}.${k}: not a string`);
      if (k !== "s_lang_note") assert.notEqual(s.trim(), "", `${lang}.${k}: empty`);
    }
    for (const [where, s] of allTexts(lang).filter(([w]) => w.includes(".cats.") || w.includes(".err."))) {
      assert.equal(typeof s, "string", `${where}: not a string`);
      assert.notEqual(s.trim(), "", `${where}: empty`);
    }
  });

  test(`${lang}: function texts insert their argument only escaped`, () => {
    const t = L(lang);
    for (const k of KEYS.filter((k) => isFn(t[k]))) {
      const s = t[k](HOSTILE);
      assert.equal(typeof s, "string", `${lang}.${k}: returns ${typeof s}`);
      assert.ok(s.includes(HOSTILE_ESCAPED), `${lang}.${k}: argument missing or not escaped: ${JSON.stringify(s)}`);
      for (const raw of [HOSTILE, '"x"', '<b>"', '"&']) {
        assert.ok(!s.includes(raw), `${lang}.${k}: raw ${JSON.stringify(raw)} in ${JSON.stringify(s)}`);
      }
    }
  });

  test(`${lang}: product names, the language note and no other system's name`, () => {
    const t = L(lang);
    for (const k of ["how2d", "s1"]) assert.ok(t[k].includes("Quillmere"), `${lang}.${k}: no "Quillmere": ${t[k]}`);
    assert.ok(t.s_del_d.includes(".Quillmere-kosz"), `${lang}.s_del_d: no ".Quillmere-kosz": ${t.s_del_d}`);
    if (lang === "pl" || lang === "en") assert.equal(t.s_lang_note, "", `${lang}.s_lang_note must be empty`);
    else assert.notEqual(t.s_lang_note.trim(), "", `${lang}.s_lang_note: empty`);
    // no_phones tells the user which button to press; it has to be that button's label.
    assert.ok(t.no_phones.includes(t.add_phone), `${lang}.no_phones does not name the add_phone button "${t.add_phone}": ${t.no_phones}`);
    for (const [where, s] of allTexts(lang)) {
      assert.ok(!/windows/i.test(String(s)), `${where}: mentions Windows: ${s}`);
    }
  });
}

test("English quoted texts", () => {
  for (const { key, arg, bold, want } of EN_QUOTED) {
    let got = render(I18N.en[key], arg);
    if (bold) got = got.replace(/<\/?b>/g, "");
    assert.equal(got, want, `en.${key}`);
  }
});

test("Polish and English category names", () => {
  for (const [key, [en, pl]] of Object.entries(CAT_QUOTED)) {
    assert.equal(I18N.en.cats[key], en, `en.cats.${key}`);
    assert.equal(I18N.pl.cats[key], pl, `pl.cats.${key}`);
  }
});

test("Polish and English error texts", () => {
  for (const [code, [en, pl]] of Object.entries(ERR_QUOTED)) {
    assert.equal(I18N.en.err[code], en, `en.err.${code}`);
    assert.equal(I18N.pl.err[code], pl, `pl.err.${code}`);
  }
});

test("counts are inserted as the page formatted them", () => {
  for (const lang of LANGS) {
    for (const k of ["selected", "indexing", "files_n"]) {
      for (const n of ["1", "7", "1\u00a0234", "12.345"]) {
        const s = L(lang)[k](n);
        assert.ok(s.includes(n), `${lang}.${k}(${JSON.stringify(n)}): count altered: ${JSON.stringify(s)}`);
      }
    }
  }
});

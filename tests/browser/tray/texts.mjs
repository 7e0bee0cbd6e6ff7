// The page's text table as the files hold it (the page's own block, then i18n.js), read
// here rather than from the running page, so that a test compares the window against
// the files and not against itself.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const WEB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../web');

export function loadTexts() {
  const html = fs.readFileSync(path.join(WEB, 'index.html'), 'utf8');
  const begin = html.indexOf('/* I18N:BEGIN */');
  const end = html.indexOf('/* I18N:END */');
  if (begin < 0 || end < begin) throw new Error('web/index.html: no text table block');
  const ctx = vm.createContext({});
  vm.runInContext('function esc(s) { return String(s ?? "").replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", \'"\': "&quot;" })[c]); }', ctx);
  vm.runInContext(html.slice(begin, end), ctx);
  vm.runInContext(fs.readFileSync(path.join(WEB, 'i18n.js'), 'utf8'), ctx);
  const table = vm.runInContext('I18N', ctx);
  // A key's text in a language, markup removed: what the user reads.
  const text = (lang, key, ...args) => {
    let v = table[lang][key];
    if (typeof v === 'function') v = v(...args);
    return String(v).replace(/<[^>]*>/g, '').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&amp;/g, '&');
  };
  return { I18N: table, text };
}

export const LANGUAGES = ['pl', 'en', 'de', 'es', 'fr', 'it', 'pt', 'ru', 'uk', 'tr', 'ja', 'zh'];

// The world the tray's pages are tested in: a development cloud service, the agent
// against it, the user's home and `qmh-tray --serve` running as that user, and headless
// Chromium (Debian's, through the pinned playwright-core) to open the pages.
//
//   import { World, skipUnlessReady } from './tray/world.mjs';
//   skipUnlessReady();
//   const world = await World.start();            // build folder from QMH_BUILD
//   const page = await world.openMain(await world.browser());
//   ...
//   await world.stop();
//
// Every process started here carries QMH_WORLD_RUN=<our pid> in its environment and gets
// SIGTERM when we die (setpriv --pdeathsig), so a killed run leaves nothing running; the
// next run removes temporary folders whose run is gone.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const BROWSER_DIR = path.resolve(HERE, '..');
const NODE_MODULES = path.join(BROWSER_DIR, 'node_modules');
const AXE_FILE = path.join(NODE_MODULES, 'axe-core', 'axe.min.js');
const PLAYWRIGHT_DIR = path.join(NODE_MODULES, 'playwright-core');
export const CHROMIUM = process.env.QMH_CHROMIUM || '/usr/bin/chromium';

// The computer's user: never root, who never becomes the owner.
export const USER_UID = 4242;
const RUN_TAG = 'QMH_WORLD_RUN';
const TMP_PREFIX = 'qmh-world-';
const STOP_GRACE_MS = 5_000;
const START_DEADLINE_MS = 15_000;
const MAIL_DEADLINE_MS = 20_000;
const PROGRAM_DEADLINE_MS = 60_000;
const PAGE_DEADLINE_MS = 15_000;

const CHROMIUM_ARGS = [
  '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--disable-quic',
];

// The user's folders, as xdg-user-dirs names them in Polish, and what each holds.
const JPEG = Buffer.from(
  '/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAA0JCgsKCA0LCgsODg0PEyAVExISEyccHhcgLikxMC4pLSwzOko+MzZGNywtQFdBRkxOUlNS' +
  'Mj5aYVpQYEpRUk//2wBDAQ4ODhMREyYVFSZPNS01T09PT09PT09PT09PT09PT09PT09PT09PT09PT09PT09PT09PT09PT09PT09PT09P' +
  'T0//wAARCAAYACADASIAAhEBAxEB/8QAFgABAQEAAAAAAAAAAAAAAAAABAAG/8QAFRABAQAAAAAAAAAAAAAAAAAAAAP/xAAWAQEBAQAA' +
  'AAAAAAAAAAAAAAAFBgT/xAAXEQEBAQEAAAAAAAAAAAAAAAAAAwRB/9oADAMBAAIRAxEAPwAsjJByMk3bWOBkjJByMkkNvTMGbkZJJX7Q' +
  '0DJGSSSG3pmD/9k=', 'base64');
const USER_DIRS = [
  { xdg: 'XDG_DESKTOP_DIR', name: 'Pulpit', files: {} },
  { xdg: 'XDG_DOWNLOAD_DIR', name: 'Pobrane', files: { 'faktura.txt': 'Faktura 12/2026\n' } },
  { xdg: 'XDG_DOCUMENTS_DIR', name: 'Dokumenty', files: { 'notatka.txt': 'Zakupy: chleb, mleko\n', 'plan.txt': 'Plan wakacji\n' } },
  { xdg: 'XDG_MUSIC_DIR', name: 'Muzyka', files: {} },
  { xdg: 'XDG_PICTURES_DIR', name: 'Obrazy', files: { 'morze.jpg': JPEG, 'gory.jpg': JPEG } },
  { xdg: 'XDG_VIDEOS_DIR', name: 'Wideo', files: {} },
];
// Outside the suggested folders, for the chooser; the quote checks names stay text.
export const EXTRA_FOLDER = 'Projekty "cytat"';

// ---------------------------------------------------------------- helpers

const isRoot = () => process.getuid() === 0;

function pidAlive(pid) {
  try { process.kill(pid, 0); return true; } catch (e) { return e.code === 'EPERM'; }
}

function deadline(ms, what) {
  let timer;
  const promise = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms / 1000} s: ${what}`)), ms);
  });
  return { promise, cancel: () => clearTimeout(timer) };
}

// Resolves once check() gives a value other than undefined. Checked again whenever
// something in `watchDir` changes; the slow re-check covers changes inotify cannot see
// (a socket starting to accept).
function waitUntil(check, { ms, what, watchDir, recheckMs = 100 }) {
  return new Promise((resolve, reject) => {
    let done = false;
    let watcher = null;
    let interval = null;
    let timer = null;
    const finish = (err, value) => {
      if (done) return;
      done = true;
      if (watcher) watcher.close();
      clearInterval(interval);
      clearTimeout(timer);
      if (err) reject(err); else resolve(value);
    };
    const attempt = async () => {
      if (done) return;
      try {
        const v = await check();
        if (v !== undefined) finish(null, v);
      } catch (e) {
        finish(e);
      }
    };
    if (watchDir) {
      try { watcher = fs.watch(watchDir, () => attempt()); } catch { /* the re-check still runs */ }
    }
    interval = setInterval(attempt, recheckMs);
    timer = setTimeout(() => finish(new Error(`timed out after ${ms / 1000} s waiting for ${what}`)), ms);
    attempt();
  });
}

function socketAnswers(sock) {
  return new Promise((resolve) => {
    const c = net.connect(sock);
    c.once('connect', () => { c.destroy(); resolve(true); });
    c.once('error', () => resolve(undefined));
  });
}

const tail = (file, n = 40) => {
  try { return fs.readFileSync(file, 'utf8').split('\n').slice(-n).join('\n'); } catch { return '(no log)'; }
};

// ---------------------------------------------------------------- leftovers of killed runs

function removeStaleRuns() {
  const base = os.tmpdir();
  for (const entry of fs.readdirSync(base)) {
    const m = new RegExp(`^${TMP_PREFIX}(\\d+)-`).exec(entry);
    if (m && Number(m[1]) !== process.pid && !pidAlive(Number(m[1]))) {
      fs.rmSync(path.join(base, entry), { recursive: true, force: true });
    }
  }
  for (const pid of taggedProcesses((run) => run !== process.pid && !pidAlive(run))) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
}

// Processes whose QMH_WORLD_RUN matches `which(run)`; zombies have no environment left.
function taggedProcesses(which) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    let env;
    try { env = fs.readFileSync(`/proc/${entry}/environ`, 'latin1'); } catch { continue; }
    const m = new RegExp(`(?:^|\\0)${RUN_TAG}=(\\d+)(?:\\0|$)`).exec(env);
    if (m && which(Number(m[1]))) out.push(Number(entry));
  }
  return out;
}

// Worlds still running when the process ends or is told to stop.
const live = new Set();
let exitHooked = false;
function hookExit() {
  if (exitHooked) return;
  exitHooked = true;
  process.on('exit', () => { for (const w of live) w.teardownSync(); });
  for (const [sig, num] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) {
    process.on(sig, () => {
      console.error(`${sig}: stopping the test world`);
      for (const w of live) w.teardownSync();
      process.exit(128 + num);
    });
  }
}

// ---------------------------------------------------------------- readiness

// Exits 77 (skipped) when this machine cannot run the browser tests.
export function skipUnlessReady() {
  const why = [];
  if (!isRoot()) why.push('needs root (the user\'s programs run as uid 4242)');
  if (!fs.existsSync(CHROMIUM)) why.push(`${CHROMIUM} is missing (make deps installs chromium)`);
  if (!fs.existsSync(path.join(PLAYWRIGHT_DIR, 'package.json')) || !fs.existsSync(AXE_FILE)) {
    why.push('tests/browser/node_modules is incomplete (make deps runs npm ci there)');
  }
  if (why.length) {
    console.log(`SKIP: ${why.join('; ')}`);
    process.exit(77);
  }
}

// ---------------------------------------------------------------- processes

class Proc {
  constructor(name, argv, { env, cwd, stdout = 'ignore', stderr = 'ignore', input }) {
    this.name = name;
    this.argv = argv;
    this.child = spawn(argv[0], argv.slice(1), {
      env, cwd, stdio: [input === undefined ? 'ignore' : 'pipe', stdout, stderr],
    });
    this.pid = this.child.pid;
    this.exited = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => resolve({ code, signal }));
      this.child.once('error', (e) => resolve({ code: null, signal: null, error: e }));
    });
    this.exited.then((r) => { this.result = r; });
    if (input !== undefined) {
      this.child.stdin.on('error', () => { /* the program may not read it all */ });
      this.child.stdin.end(input);
    }
  }

  running() { return this.result === undefined && this.child.exitCode === null && this.child.signalCode === null; }

  // SIGTERM, then SIGKILL when it is still there after the grace time.
  async stop(graceMs = STOP_GRACE_MS) {
    if (!this.running()) return this.exited;
    try { this.child.kill('SIGTERM'); } catch { /* gone */ }
    const t = setTimeout(() => { try { this.child.kill('SIGKILL'); } catch { /* gone */ } }, graceMs);
    const r = await this.exited;
    clearTimeout(t);
    return r;
  }
}

function collect(stream) {
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  return () => Buffer.concat(chunks).toString('utf8');
}

// ---------------------------------------------------------------- the world

export class World {
  // Starts the cloud service, the agent and the tray; `build` is the build folder.
  static async start({ build = process.env.QMH_BUILD } = {}) {
    if (!build) throw new Error('no build folder: pass {build} or set QMH_BUILD');
    const w = new World(path.resolve(build));
    try {
      await w.setUp();
    } catch (e) {
      await w.stop();
      throw e;
    }
    return w;
  }

  constructor(build) {
    this.build = build;
    this.bin = {
      cloud: path.join(build, 'tools/qmh-cloud/qmh-cloud'),
      agent: path.join(build, 'cmd/qmh-agent/qmh-agent'),
      ctl: path.join(build, 'cmd/qmhctl/qmhctl'),
      tray: path.join(build, 'cmd/qmh-tray/qmh-tray'),
      phone: path.join(build, 'tools/qmh-phone/qmh-phone'),
    };
    this.procs = [];       // everything started, for stop() and pids()
    this.cloud = null;
    this.agent = null;
    this.tray = null;
    this.trayPort = 0;
    this.pwBrowser = null;
    this.pageErrors = new WeakMap();
    this.calls = [];          // the shell calls every page made, by method name, in order
    this.callWaiters = [];    // {page, method, resolve} for waitForCall
    this.stopped = false;
  }

  async setUp() {
    for (const [name, file] of Object.entries(this.bin)) {
      try { fs.accessSync(file, fs.constants.X_OK); } catch { throw new Error(`${name}: ${file} is not an executable`); }
    }
    removeStaleRuns();
    hookExit();
    live.add(this);
    process.env[RUN_TAG] = String(process.pid);  // Chromium inherits it as well

    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), `${TMP_PREFIX}${process.pid}-`));
    fs.chmodSync(this.dir, 0o755);  // the user reaches the socket and its home inside
    for (const d of ['run', 'config', 'tmp']) fs.mkdirSync(path.join(this.dir, d), { mode: 0o700 });
    fs.chmodSync(path.join(this.dir, 'run'), 0o755);
    this.sock = path.join(this.dir, 'run', 'agent.sock');
    this.settings = path.join(this.dir, 'settings');
    fs.writeFileSync(this.settings, 'IceAddresses=127.0.0.1\n', { mode: 0o644 });
    this.cloudLog = path.join(this.dir, 'cloud.log');
    this.agentLog = path.join(this.dir, 'agent.log');
    this.trayLog = path.join(this.dir, 'tray.log');
    this.makeHome();

    await this.startCloud();
    await this.startAgent();
    await this.startTray();
  }

  // The user's home: xdg-user-dirs folders with a few files, and one folder besides.
  makeHome() {
    this.home = path.join(this.dir, 'home');
    const config = path.join(this.home, '.config');
    fs.mkdirSync(config, { recursive: true, mode: 0o700 });
    const lines = ['# written by the test world'];
    this.folders = {};
    for (const d of USER_DIRS) {
      const p = path.join(this.home, d.name);
      fs.mkdirSync(p, { mode: 0o755 });
      for (const [file, body] of Object.entries(d.files)) fs.writeFileSync(path.join(p, file), body, { mode: 0o644 });
      lines.push(`${d.xdg}="$HOME/${d.name}"`);
      this.folders[d.xdg] = p;
    }
    fs.writeFileSync(path.join(config, 'user-dirs.dirs'), lines.join('\n') + '\n', { mode: 0o644 });
    this.extraFolder = path.join(this.home, EXTRA_FOLDER);
    fs.mkdirSync(this.extraFolder, { mode: 0o755 });
    fs.writeFileSync(path.join(this.extraFolder, 'opis.txt'), 'Projekt domu\n', { mode: 0o644 });
    fs.chmodSync(this.home, 0o700);
    chownTree(this.home, USER_UID, USER_UID);
  }

  // argv that runs `program` as the user (uid 4242) or as us, ended when we die.
  wrap(argv, asUser) {
    const pre = ['setpriv', '--pdeathsig', 'SIGTERM'];
    if (asUser) pre.push(`--reuid=${USER_UID}`, `--regid=${USER_UID}`, '--clear-groups');
    return [...pre, ...argv];
  }

  baseEnv(extra) {
    const env = {
      PATH: process.env.PATH || '/usr/bin:/bin',
      LANG: 'pl_PL.UTF-8',
      [RUN_TAG]: String(process.pid),
      ...extra,
    };
    for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
    return env;
  }

  userEnv(extra = {}) {
    return this.baseEnv({
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      QMH_PIPE: this.sock,
      QMH_SERVICE_USER: 'root',
      ...extra,
    });
  }

  spawn(name, argv, opts) {
    const p = new Proc(name, argv, { cwd: this.dir, ...opts });
    this.procs.push(p);
    return p;
  }

  async startCloud() {
    const log = fs.openSync(this.cloudLog, 'a');
    this.cloud = this.spawn('qmh-cloud', this.wrap([this.bin.cloud, '-listen', '127.0.0.1:0', '-test-api'], false),
      { env: this.baseEnv(), stderr: log, stdout: log });
    fs.closeSync(log);
    this.cloudUrl = await this.race(this.cloud, waitUntil(() => {
      const m = /listening on (\S+)/.exec(fs.readFileSync(this.cloudLog, 'utf8'));
      return m ? m[1] : undefined;
    }, { ms: START_DEADLINE_MS, what: 'qmh-cloud to listen', watchDir: this.dir }), this.cloudLog);
  }

  // The agent as root, with the same data folder and socket every time.
  async startAgent() {
    if (this.agent && this.agent.running()) throw new Error('the agent is already running');
    const log = fs.openSync(this.agentLog, 'a');
    this.agent = this.spawn('qmh-agent', this.wrap([this.bin.agent, '-data', path.join(this.dir, 'data'),
      '-pipe', this.sock, '-server', this.cloudUrl], false), {
      env: this.baseEnv({
        QMH_SETTINGS: this.settings,
        XDG_CONFIG_HOME: path.join(this.dir, 'config'),
        QMH_SERVICE_USER: 'root',
      }),
      stderr: log, stdout: log,
    });
    fs.closeSync(log);
    await this.race(this.agent, waitUntil(() => socketAnswers(this.sock),
      { ms: START_DEADLINE_MS, what: 'the agent\'s socket', watchDir: path.dirname(this.sock), recheckMs: 50 }), this.agentLog);
  }

  async stopAgent() {
    if (!this.agent) return;
    const r = await this.agent.stop();
    this.agent = null;
    return r;
  }

  // The tray as the user; after a restart it listens on its earlier port again, so open
  // pages can reconnect (with a new token).
  async startTray() {
    if (this.tray && this.tray.running()) throw new Error('the tray is already running');
    const log = fs.openSync(this.trayLog, 'a');
    this.tray = this.spawn('qmh-tray', this.wrap([this.bin.tray, '--serve', `127.0.0.1:${this.trayPort}`], true),
      { env: this.userEnv(), stdout: 'pipe', stderr: log });
    fs.closeSync(log);
    const lines = readline.createInterface({ input: this.tray.child.stdout });
    const url = await this.race(this.tray, new Promise((resolve) => {
      lines.on('line', (line) => { if (/^http:\/\//.test(line)) resolve(line.trim()); });
    }), this.trayLog, START_DEADLINE_MS, 'qmh-tray to print its address');
    lines.on('line', (line) => console.log(`qmh-tray stdout: ${line}`));
    const u = new URL(url);
    this.url = url;
    this.token = u.searchParams.get('t');
    this.base = `${u.protocol}//${u.host}/`;
    this.trayPort = Number(u.port);
  }

  async stopTray() {
    if (!this.tray) return;
    const r = await this.tray.stop();
    this.tray = null;
    return r;
  }

  // Waits for `promise`, failing early (with the log's end) when `proc` exits first.
  async race(proc, promise, logFile, ms, what) {
    const parts = [promise, proc.exited.then((r) => {
      throw new Error(`${proc.name} exited (code ${r.code}, signal ${r.signal}${r.error ? `, ${r.error.message}` : ''}) ` +
        `before it was ready; its log ends:\n${tail(logFile)}`);
    })];
    let d;
    if (ms) { d = deadline(ms, what); parts.push(d.promise); }
    try {
      return await Promise.race(parts);
    } catch (e) {
      if (!/exited/.test(e.message)) e.message += `\n${proc.name}'s log ends:\n${tail(logFile)}`;
      throw e;
    } finally {
      if (d) d.cancel();
    }
  }

  // ------------------------------------------------------------ mail codes

  mailCount(email) {
    return this.mailCodes(email).length;
  }

  mailCodes(email) {
    const text = fs.readFileSync(this.cloudLog, 'utf8');
    const re = /mail (\S+) code (\d+)/g;
    const out = [];
    for (let m; (m = re.exec(text));) if (m[1].toLowerCase() === email.toLowerCase()) out.push(m[2]);
    return out;
  }

  // The newest code mailed to `email`, waiting for one; `after`: how many codes there
  // were before (from mailCount) so an older one is not taken; `purpose` ("verify",
  // "reset") is checked against the service's record of the last mail.
  async mailCode(email, { purpose, after = 0, ms = MAIL_DEADLINE_MS } = {}) {
    const code = await waitUntil(() => {
      const codes = this.mailCodes(email);
      return codes.length > after ? codes[codes.length - 1] : undefined;
    }, { ms, what: `a code mailed to ${email} (log: ${this.cloudLog})`, watchDir: this.dir });
    if (purpose !== undefined) {
      const r = await fetch(new URL('/test/mail', this.cloudUrl), {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ email }),
      });
      const j = await r.json();
      if (j.code !== code || j.purpose !== purpose) {
        throw new Error(`the last mail to ${email} is ${JSON.stringify(j)}, wanted code ${code} for ${purpose}`);
      }
    }
    return code;
  }

  // The last lines of the agent's and the tray's logs, for failure messages.
  logTails(lines = 25) {
    const tail = (file) => {
      try { return fs.readFileSync(file, 'utf8').split('\n').slice(-lines).join('\n'); } catch { return '(none)'; }
    };
    return `agent log:\n${tail(this.agentLog)}\ntray log:\n${tail(this.trayLog)}\ncloud log:\n${tail(this.cloudLog)}`;
  }

  // ------------------------------------------------------------ programs

  phoneArgv(args, name) {
    return this.wrap([this.bin.phone, '-server', this.cloudUrl, '-state', path.join(this.dir, `phone-${name}.json`),
      '-bind', '127.0.0.1', ...args], false);
  }

  // A long-running qmh-phone: {proc, pid, wait(), kill(signal), stdout(), stderr()}.
  startPhone(args, { input, name = 'main' } = {}) {
    const p = this.spawn(`qmh-phone ${args[0] || ''}`, this.phoneArgv(args, name),
      { env: this.baseEnv({ HOME: this.dir }), stdout: 'pipe', stderr: 'pipe', input: input ?? '' });
    const stdout = collect(p.child.stdout);
    const stderr = collect(p.child.stderr);
    return {
      proc: p,
      pid: p.pid,
      stdout,
      stderr,
      wait: async () => { const r = await p.exited; return { code: r.code, signal: r.signal, stdout: stdout(), stderr: stderr() }; },
      kill: (signal = 'SIGTERM') => { try { p.child.kill(signal); } catch { /* gone */ } return p.exited; },
    };
  }

  // Runs qmh-phone to the end: {code, stdout, stderr}. Passwords go in `input`, a line each.
  async phone(args, { input, name = 'main', ms = PROGRAM_DEADLINE_MS } = {}) {
    const h = this.startPhone(args, { input, name });
    return this.finish(h, ms, `qmh-phone ${args.join(' ')}`);
  }

  // qmhctl as the user: {code, stdout, stderr}.
  async ctl(args, { input, ms = PROGRAM_DEADLINE_MS } = {}) {
    const p = this.spawn('qmhctl', this.wrap([this.bin.ctl, ...args], true),
      { env: this.userEnv(), stdout: 'pipe', stderr: 'pipe', input: input ?? '' });
    const h = { proc: p, stdout: collect(p.child.stdout), stderr: collect(p.child.stderr) };
    h.wait = async () => { const r = await p.exited; return { code: r.code, signal: r.signal, stdout: h.stdout(), stderr: h.stderr() }; };
    return this.finish(h, ms, `qmhctl ${args.join(' ')}`);
  }

  async finish(h, ms, what) {
    const d = deadline(ms, what);
    try {
      const r = await Promise.race([h.wait(), d.promise]);
      return { code: r.code, stdout: r.stdout, stderr: r.stderr };
    } catch (e) {
      await h.proc.stop(0);
      e.message += `\nstdout:\n${h.stdout()}\nstderr:\n${h.stderr()}\n${this.logTails()}`;
      throw e;
    } finally {
      d.cancel();
    }
  }

  // ------------------------------------------------------------ browser

  // A new browser context (one Chromium for the whole world).
  async browser({ colorScheme = 'light', viewport = { width: 780, height: 560 }, locale = 'pl-PL' } = {}) {
    if (!this.pwBrowser) {
      const { chromium } = await import('playwright-core');
      // Playwright's profile goes in our folder, so stop() removes it.
      this.savedTmpdir = process.env.TMPDIR;
      process.env.TMPDIR = path.join(this.dir, 'tmp');
      this.pwBrowser = await chromium.launch({
        executablePath: CHROMIUM,
        headless: true,
        args: [...CHROMIUM_ARGS, ...(isRoot() ? ['--no-sandbox'] : [])],
        handleSIGINT: false, handleSIGTERM: false, handleSIGHUP: false,
        timeout: 30_000,
      });
    }
    return this.pwBrowser.newContext({ colorScheme, viewport, locale });
  }

  // A page whose console errors and uncaught exceptions are kept (see errorsOf).
  async newPage(context) {
    const page = await context.newPage();
    const errors = [];
    this.pageErrors.set(page, errors);
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      const loc = msg.location();
      // Chromium asks for the icon of every page it opens itself; the shells never do.
      if (loc && /\/favicon\.ico$/.test(loc.url)) return;
      errors.push(`console: ${msg.text()}${loc && loc.url ? ` (${loc.url}:${loc.lineNumber})` : ''}`);
    });
    page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
    page.on('websocket', (ws) => this.watchCalls(page, ws));
    return page;
  }

  // The calls a page sends over its socket to the tray, and their answers.
  watchCalls(page, ws) {
    if (new URL(ws.url()).pathname !== '/qmh/ws') return;
    const parse = (payload) => {
      try { return JSON.parse(String(payload)); } catch { return null; }
    };
    const answers = new Map();  // id -> resolve
    ws.on('framesent', ({ payload }) => {
      const m = parse(payload);
      if (!m || typeof m.id !== 'number') return;
      const answer = new Promise((resolve) => answers.set(m.id, resolve));
      this.calls.push(m.method);
      const i = this.callWaiters.findIndex((w) => w.page === page && w.method === m.method);
      if (i >= 0) this.callWaiters.splice(i, 1)[0].resolve(answer);
    });
    ws.on('framereceived', ({ payload }) => {
      const m = parse(payload);
      if (!m || typeof m.id !== 'number' || !answers.has(m.id)) return;
      answers.get(m.id)(m);
      answers.delete(m.id);
    });
  }

  // The answer ({result} or {error}) to the next call of `method` that `page` makes;
  // start waiting before causing the call.
  async waitForCall(page, method, { ms = PAGE_DEADLINE_MS } = {}) {
    const d = deadline(ms, `the page's call of ${method}`);
    let waiter;
    const made = new Promise((resolve) => { waiter = { page, method, resolve }; this.callWaiters.push(waiter); });
    try {
      return await Promise.race([made, d.promise]);
    } finally {
      d.cancel();
      const i = this.callWaiters.indexOf(waiter);
      if (i >= 0) this.callWaiters.splice(i, 1);
    }
  }

  errorsOf(page) {
    return this.pageErrors.get(page) || [];
  }

  // Starts listening in `page` for the shell event `name` whose data has every member of
  // `match`; resolves once the listener is in place, so the event can be caused next.
  // Returns {wait()}: the event's data, or an error after `ms`.
  async armEvent(page, name, { match = {}, ms = PAGE_DEADLINE_MS } = {}) {
    const id = await page.evaluate(([n, want]) => {
      const armed = (window.__qmhArmed ||= []);
      armed.push(new Promise((resolve) => {
        window.qmh.on(n, (ev) => {
          const d = ev.data;
          if (Object.entries(want).every(([k, v]) => d != null && d[k] === v)) resolve(d);
        });
      }));
      return armed.length - 1;
    }, [name, match]);
    return {
      wait: async () => {
        const d = deadline(ms, `the page event ${name} ${JSON.stringify(match)}`);
        try {
          return await Promise.race([page.evaluate((i) => window.__qmhArmed[i], id), d.promise]);
        } finally {
          d.cancel();
        }
      },
    };
  }

  async openMain(context) {
    return this.open(context, this.url, 'the main page');
  }

  async openToast(context) {
    return this.open(context, new URL(`/toast.html?t=${this.token}`, this.base).href, 'the toast page');
  }

  async open(context, url, what) {
    const page = await this.newPage(context);
    const resp = await page.goto(url, { timeout: PAGE_DEADLINE_MS });
    if (!resp || resp.status() !== 200) {
      throw new Error(`${what}: ${url} answered ${resp ? resp.status() : 'nothing'}`);
    }
    await page.waitForFunction(() => typeof window.qmh === 'object' && window.qmh !== null, null,
      { timeout: PAGE_DEADLINE_MS });
    return page;
  }

  // <build>/screenshots/<name>.png
  async screenshot(page, name) {
    const dir = path.join(this.build, 'screenshots');
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, `${name}.png`);
    await page.screenshot({ path: file });
    return file;
  }

  // axe-core's serious and critical violations, one readable line each.
  async axeSerious(page) {
    if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
      await page.evaluate(fs.readFileSync(AXE_FILE, 'utf8'));
    }
    const violations = await page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ['violations'] });
      return r.violations.map((v) => ({
        id: v.id, impact: v.impact, help: v.help,
        targets: v.nodes.map((n) => n.target.join(' ')),
      }));
    });
    return violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.help} at ${v.targets.join(' | ')}`);
  }

  // ------------------------------------------------------------ teardown

  pids() {
    return this.procs.map((p) => p.pid).filter(Boolean);
  }

  // Processes of this run still alive (Chromium's included), by their environment tag.
  leftovers() {
    return taggedProcesses((run) => run === process.pid);
  }

  async stop() {
    if (this.stopped) return;
    this.stopped = true;
    if (this.pwBrowser) {
      const d = deadline(10_000, 'closing Chromium');
      try { await Promise.race([this.pwBrowser.close(), d.promise]); } catch (e) { console.error(e.message); }
      d.cancel();
      this.pwBrowser = null;
      if (this.savedTmpdir === undefined) delete process.env.TMPDIR; else process.env.TMPDIR = this.savedTmpdir;
    }
    // The user's programs first, then the agent they talk to, then the service.
    const order = (p) => (p === this.cloud ? 2 : p.name === 'qmh-agent' ? 1 : 0);
    for (const rank of [0, 1, 2]) {
      await Promise.all(this.procs.filter((p) => order(p) === rank).map((p) => p.stop()));
    }
    this.removeDir();
    live.delete(this);
  }

  // For exit and signal handlers: nothing can be awaited there.
  teardownSync() {
    for (const p of this.procs) if (p.running()) { try { p.child.kill('SIGKILL'); } catch { /* gone */ } }
    for (const pid of this.leftovers()) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
    this.removeDir();
    live.delete(this);
  }

  removeDir() {
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

function chownTree(p, uid, gid) {
  fs.lchownSync(p, uid, gid);
  if (fs.lstatSync(p).isDirectory()) {
    for (const e of fs.readdirSync(p)) chownTree(path.join(p, e), uid, gid);
  }
}
